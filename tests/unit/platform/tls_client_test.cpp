// The TLS client against an OpenSSL server in the test, over loopback.
#include "platform/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tcp_client.h"

namespace {

using namespace std::chrono_literals;

// A TLS server with a fresh self-signed certificate; serves one connection as the test says.
class TlsServer {
 public:
  // An EC P-256 key and a certificate signed with its own key, valid for an hour; the client
  // handshakes unverified, so no subject or issuer is set.
  TlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references, so the local ones are released here.
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address has port 0, so the kernel picks a free one, read back by getsockname.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
  }
  ~TlsServer() {
    // The server thread is joined before ssl_ and peer_ are freed, because that thread sets them.
    if (thread_.joinable()) thread_.join();
    if (ssl_) SSL_free(ssl_);
    if (peer_ >= 0) close(peer_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  // Accepts and completes the handshake on a thread, then runs `then` there.
  void serve(std::function<void(SSL*, int&)> then) {
    // Only this thread writes peer_ and ssl_; the destructor reads them after the join.
    thread_ = std::thread([this, then] {
      peer_ = accept(fd_, nullptr, nullptr);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, peer_);
      if (SSL_accept(ssl_) == 1) then(ssl_, peer_);  // may close the socket and set it to -1
    });
  }
  void finish() { thread_.join(); }

  // The client's side, with the time-outs the test wants.
  std::unique_ptr<platform::TlsClient> connect(std::chrono::milliseconds receive, std::chrono::milliseconds send) {
    auto tcp = platform::connect_tcp("127.0.0.1", port_, 5s);
    EXPECT_EQ(tcp.error, "");
    // A 10 s receive time-out bounds the handshake's reads; the test's own values replace it once
    // the handshake is done.
    EXPECT_EQ(platform::set_receive_timeout(tcp.fd.get(), 10s), std::nullopt);
    auto tls = platform::TlsClient::handshake_unverified(std::move(tcp.fd), std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(tls.error, "");
    if (!tls.client) return nullptr;
    EXPECT_EQ(platform::set_receive_timeout(tls.client->fd(), receive), std::nullopt);
    EXPECT_EQ(platform::set_send_timeout(tls.client->fd(), send), std::nullopt);
    return std::move(tls.client);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1, peer_ = -1;
  SSL* ssl_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads until something other than `nothing` arrives.
platform::Received receive_something(platform::TlsClient& c, std::string& into) {
  // Each time the receive time-out passes with no data, the result is nothing, and the loop tries
  // again.
  char buf[256];
  for (;;) {
    platform::Received r = c.receive(buf, sizeof buf);
    if (r.kind == platform::Received::data) into.append(buf, r.count);
    if (r.kind != platform::Received::nothing) return r;
  }
}

TEST(TlsClient, ReceivesDataNothingYetAndTheEndEitherWayThePeerEnds) {
  for (bool goodbye : {true, false}) {
    TlsServer server;
    std::mutex mu;
    std::condition_variable cv;
    bool quiet_seen = false;
    // The server holds back its data until the client has seen a receive that found nothing.
    server.serve([&](SSL* ssl, int& fd) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return quiet_seen; });
      SSL_write(ssl, "hello", 5);
      // With goodbye the server sends a TLS close first; without it the socket is just shut, and
      // the client must report closed both ways.
      if (goodbye) SSL_shutdown(ssl);
      shutdown(fd, SHUT_RDWR);
    });
    auto client = server.connect(100ms, 5s);
    ASSERT_TRUE(client);
    char buf[16];
    // The 100 ms receive time-out ends this read with nothing, because the server is still
    // waiting.
    EXPECT_EQ(client->receive(buf, sizeof buf).kind, platform::Received::nothing);
    {
      std::lock_guard lock(mu);
      quiet_seen = true;
      cv.notify_all();
    }
    std::string got;
    EXPECT_EQ(receive_something(*client, got).kind, platform::Received::data);
    EXPECT_EQ(got, "hello");
    auto end = receive_something(*client, got);
    EXPECT_EQ(end.kind, platform::Received::closed) << "goodbye " << goodbye << ": " << end.error;
    server.finish();
  }
}

TEST(TlsClient, ASendToAPeerThatStopsReadingGivesUpAtTheTimeOut) {
  TlsServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  server.serve([&](SSL*, int&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });  // reads nothing until the client has given up
  });
  // A 300 ms send time-out, so a blocked send gives up quickly.
  auto client = server.connect(100ms, 300ms);
  ASSERT_TRUE(client);
  // 64 MiB far exceeds what the socket buffers hold, so with the peer not reading the send must
  // block until the time-out.
  std::string lots(64u << 20, 'x');
  // The error text is the errno message for ETIMEDOUT with its number, 110.
  EXPECT_EQ(client->send_all(lots), "Connection timed out (os error 110)");
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
}

TEST(TlsClient, SendingToAPeerThatLeftFailsWithoutASignal) {
  TlsServer server;
  // The server closes its socket right after the handshake.
  server.serve([](SSL*, int& fd) {
    close(fd);
    fd = -1;
  });
  auto client = server.connect(100ms, 5s);
  ASSERT_TRUE(client);
  server.finish();
  // Without MSG_NOSIGNAL the first send the peer refuses would end this process.
  std::optional<std::string> error;
  // Up to 1000 sends of 4 KiB: the first ones can fit in buffers before the peer's refusal comes
  // back.
  for (int i = 0; i < 1000 && !error; ++i) error = client->send_all(std::string(4096, 'x'));
  ASSERT_TRUE(error);
  EXPECT_TRUE(*error == "Broken pipe (os error 32)" || *error == "Connection reset by peer (os error 104)") << *error;
}

}  // namespace
