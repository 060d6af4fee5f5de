#include "platform/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/files.h"
#include "platform/tcp_client.h"

namespace platform {

namespace {

// The socket under the TLS layer. Our own BIO so that sends use MSG_NOSIGNAL and the last
// system error is kept for the error text.
struct SocketBio {
  int fd = -1;
  int last_errno = 0;
  bool eof = false;  // the peer closed its side; TLS asks before it calls an end a close
};

int bio_write(BIO* b, const char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = send(s->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bio_read(BIO* b, char* out, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = recv(s->fd, out, static_cast<std::size_t>(len), 0);
    if (n == 0) s->eof = true;
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return static_cast<SocketBio*>(BIO_get_data(b))->eof ? 1 : 0;
  return 0;
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

struct TlsClient::Impl {
  OwnedFd fd;
  SocketBio socket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (ctx) SSL_CTX_free(ctx);
  }

  // The text for a failed TLS call that returned `rc`.
  std::string error_text(int rc) {
    int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return SysError{ETIMEDOUT}.text();
    if (kind == SSL_ERROR_SYSCALL && socket.last_errno != 0) return SysError{socket.last_errno}.text();
    unsigned long e = ERR_peek_last_error();
    if (const char* reason = e ? ERR_reason_error_string(e) : nullptr) return reason;
    if (e) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      return buf;
    }
    return "the connection ended during the TLS exchange";
  }
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::~TlsClient() = default;

int TlsClient::fd() const { return impl_->fd.get(); }

namespace {

// The socket's time-out for one wait of `option` (SO_RCVTIMEO or SO_SNDTIMEO); zero for none.
std::chrono::milliseconds socket_timeout(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

TlsClient::Handshake TlsClient::handshake_unverified(OwnedFd fd, std::chrono::steady_clock::time_point deadline,
                                                     const std::function<bool()>& cancelled) {
  using Clock = std::chrono::steady_clock;
  Handshake out;
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->socket.fd = impl->fd.get();
  ERR_clear_error();
  const BIO_METHOD* method = socket_bio_method();
  impl->ctx = method ? SSL_CTX_new(TLS_client_method()) : nullptr;
  if (impl->ctx) {
    // No certificate check on this context, which serves this one connection only.
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    impl->ssl = SSL_new(impl->ctx);
  }
  BIO* bio = impl->ssl ? BIO_new(method) : nullptr;
  if (!bio) {
    out.error = "TLS could not be set up";
    return out;
  }
  BIO_set_data(bio, &impl->socket);
  SSL_set_bio(impl->ssl, bio, bio);

  // Every wait is ours to bound: the socket's own time-out for that wait, the deadline for
  // all of them, and the caller calling it off.
  const int sock = impl->fd.get();
  const auto receive_limit = socket_timeout(sock, SO_RCVTIMEO), send_limit = socket_timeout(sock, SO_SNDTIMEO);
  if (!set_blocking(sock, false)) {
    out.error = SysError{errno}.text();
    return out;
  }
  for (;;) {
    ERR_clear_error();
    impl->socket.last_errno = 0;
    int rc = SSL_connect(impl->ssl);
    if (rc == 1) break;
    int kind = SSL_get_error(impl->ssl, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      out.error = impl->error_text(rc);
      return out;
    }
    const bool reading = kind == SSL_ERROR_WANT_READ;
    const auto limit = reading ? receive_limit : send_limit;
    const auto end = limit.count() > 0 ? std::min(deadline, Clock::now() + limit) : deadline;
    for (;;) {
      if (cancelled && cancelled()) {
        out.error = SysError{ECANCELED}.text();
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) {
        out.error = SysError{ETIMEDOUT}.text();
        return out;
      }
      if (cancelled) left = std::min(left, cancel_check_every);
      pollfd p{sock, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.error = SysError{errno}.text();
        return out;
      }
      if (n > 0) break;
    }
  }
  if (!set_blocking(sock, true)) {
    out.error = SysError{errno}.text();
    return out;
  }
  out.client.reset(new TlsClient(std::move(impl)));
  return out;
}

std::optional<std::string> TlsClient::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    impl_->socket.last_errno = 0;
    int len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    int rc = SSL_write(impl_->ssl, bytes.data(), len);
    if (rc <= 0) return impl_->error_text(rc);
    bytes.remove_prefix(static_cast<std::size_t>(rc));
  }
  return std::nullopt;
}

Received TlsClient::receive(char* buffer, std::size_t size) {
  Received out;
  ERR_clear_error();
  impl_->socket.last_errno = 0;
  int rc = SSL_read(impl_->ssl, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (rc > 0) {
    out.kind = Received::data;
    out.count = static_cast<std::size_t>(rc);
    return out;
  }
  switch (SSL_get_error(impl_->ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      out.kind = Received::nothing;
      break;
    case SSL_ERROR_ZERO_RETURN:
      out.kind = Received::closed;
      break;
    default:
      out.kind = Received::failed;
      out.error = impl_->error_text(rc);
  }
  return out;
}

}  // namespace platform
