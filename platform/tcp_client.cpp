#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"

namespace platform {

namespace {

std::string error_text(int code) { return SysError{code}.text(); }

std::optional<std::string> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return error_text(errno);
  return std::nullopt;
}

}  // namespace

bool is_ipv4_address(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

TcpConnect connect_tcp(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds limit,
                       const std::function<bool()>& cancelled) {
  TcpConnect out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    out.error = error_text(EINVAL);
    return out;
  }
  OwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    out.error = error_text(errno);
    return out;
  }
  int rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    out.error = error_text(errno);
    return out;
  }
  if (rc != 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        out.error = error_text(ETIMEDOUT);
        return out;
      }
      if (cancelled && cancelled()) {
        out.error = error_text(ECANCELED);
        return out;
      }
      if (cancelled) left = std::min(left, cancel_check_every);
      pollfd p{fd.get(), POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.error = error_text(errno);
        return out;
      }
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      out.error = error_text(err);
      return out;
    }
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    out.error = error_text(errno);
    return out;
  }
  out.fd = std::move(fd);
  return out;
}

std::optional<std::string> set_receive_timeout(int fd, std::chrono::milliseconds limit) {
  return set_timeout(fd, SO_RCVTIMEO, limit);
}

std::optional<std::string> set_send_timeout(int fd, std::chrono::milliseconds limit) {
  return set_timeout(fd, SO_SNDTIMEO, limit);
}

}  // namespace platform
