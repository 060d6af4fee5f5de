// The LAN HTTP client against a real peer on the loopback address: what it sends, the answers
// it reads, the errors it gives, and the caps it holds a device to.
#include "cast/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cast/http_head.h"

namespace cast {
namespace {

// How long the peer waits for the client at each step: far above anything a loopback exchange
// takes, so reaching it means the client will not come.
constexpr int peer_ceiling_ms = 60'000;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, peer_ceiling_ms) == 1;
}

// A device that takes one connection, reads the request (its head and a body of the length it
// names), sends `answer`, and then closes, or with `hold` waits for the client to close first.
class Peer {
 public:
  Peer(std::string answer, bool hold) : answer_(std::move(answer)), hold_(hold) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string url(const std::string& path = "/d.xml") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  // The request as it came, once the peer is done.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  // Whether a second connection is waiting: the client came back (a redirect followed).
  bool came_again() {
    if (thread_.joinable()) thread_.join();
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  void serve() {
    if (!readable(listener_)) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    std::size_t want = std::string::npos;
    while (request_.size() < want && readable(fd)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
      auto end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t body = 0;
      if (auto at = request_.find("Content-Length: "); at != std::string::npos && at < end)
        body = std::stoul(request_.substr(at + 16));
      want = end + 4 + body;
    }
    send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (hold_) {
      // Until the client closes: it must answer on what it has, not on the end of the stream.
      while (readable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    close(fd);
  }

  std::string answer_;
  bool hold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// An answer's outcome as one text: "<status> <body>" or the error.
std::string outcome(const std::variant<HttpAnswer, std::string>& got) {
  if (auto* a = std::get_if<HttpAnswer>(&got)) return std::to_string(a->status) + " " + a->body;
  return std::get<std::string>(got);
}

std::string head_with_lines(std::size_t lines) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i < lines - 1; ++i) head += "X-Line: " + std::to_string(i) + "\r\n";
  return head + "Content-Length: 2\r\n\r\nok";
}

TEST(HttpClient, AnswersErrorsAndCaps) {
  const std::string big(20'001, 'b');  // more than one of the client's 16 KiB reads
  struct Case {
    const char* what;
    std::string answer;
    bool hold;
    std::size_t max_body;
    std::string want;
  } cases[] = {
      {"a body of the length named, the rest ignored", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", true,
       1000, "200 hello"},
      {"a body without a length ends with the stream", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 1000, "200 all of it"},
      {"a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", true,
       1000, "200 hello!"},
      {"a redirect is an answer, not followed",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n", true, 1000, "302 "},
      {"a refusal with its body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail", true, 1000,
       "500 fail"},
      {"100 header lines", head_with_lines(max_head_lines), true, 1000, "200 ok"},
      {"101 header lines", head_with_lines(max_head_lines + 1), true, 1000, device_garbled_text},
      {"a head that is no HTTP/1", "HTTP/2 200\r\n\r\n", true, 1000, device_garbled_text},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", false, 1000, device_closed_text},
      {"a head that never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(max_head_bytes, 'h'), true, 1000,
       device_garbled_text},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, 1000,
       device_closed_text},
      {"a length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", true, 1000, device_too_large_text},
      {"no length, the cap exactly", "HTTP/1.1 200 OK\r\n\r\n" + big.substr(1), false, big.size() - 1,
       "200 " + big.substr(1)},
      {"no length, one byte over the cap", "HTTP/1.1 200 OK\r\n\r\n" + big, true, big.size() - 1, device_too_large_text},
      {"a chunk over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n", true, 1000,
       device_too_large_text},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, 1000,
       device_closed_text},
      {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", true, 1000,
       device_garbled_text},
  };
  for (const auto& c : cases) {
    Peer peer(c.answer, c.hold);
    HttpRequest request;
    request.url = peer.url();
    request.limit = std::chrono::seconds(60);
    request.max_body = c.max_body;
    EXPECT_EQ(outcome(http_exchange(request)), c.want) << c.what;
    EXPECT_FALSE(peer.came_again()) << c.what;
  }
}

TEST(HttpClient, TheRequestAsItGoesOut) {
  Peer soap("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
  HttpRequest request;
  request.method = "POST";
  request.url = soap.url("/upnp/control?x=1");
  request.headers = {{"SOAPAction", "\"urn:a#Play\""}};
  request.body = "<Play/>";
  EXPECT_EQ(outcome(http_exchange(request)), "200 ");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(soap.port()) + "\r\n";
  EXPECT_EQ(soap.request(), "POST /upnp/control?x=1 HTTP/1.1\r\n" + host +
                                "Connection: close\r\nSOAPAction: \"urn:a#Play\"\r\nContent-Length: 7\r\n\r\n<Play/>");

  Peer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
  request = HttpRequest{};
  request.url = plain.url("");
  EXPECT_EQ(outcome(http_exchange(request)), "200 ");
  EXPECT_EQ(plain.request(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(plain.port()) +
                                 "\r\nConnection: close\r\n\r\n");
}

TEST(HttpClient, DevicesThatCannotBeReachedOrDoNotAnswer) {
  // A device that takes the request and says nothing: the exchange ends at its limit.
  Peer silent("", true);
  HttpRequest request;
  request.url = silent.url();
  request.limit = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome(http_exchange(request)), device_timed_out_text);

  // Nothing listens on a port that was just given back.
  std::uint16_t free_port;
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    free_port = ntohs(sa.sin_port);
    close(fd);
  }
  request = HttpRequest{};
  request.url = "http://127.0.0.1:" + std::to_string(free_port) + "/d.xml";
  std::string refused = outcome(http_exchange(request));
  EXPECT_TRUE(refused.starts_with(device_unreachable_text)) << refused;
  EXPECT_NE(refused, std::string(device_unreachable_text) + "bad address");

  for (const char* url : {"http://printer.local/d.xml", "https://127.0.0.1/d.xml", "127.0.0.1/d.xml"}) {
    request.url = url;
    EXPECT_EQ(outcome(http_exchange(request)), std::string(device_unreachable_text) + "bad address") << url;
  }
}

}  // namespace
}  // namespace cast
