#pragma once
// A plain-http port on the loopback that notes every connection made to it, and answers each
// request with a 200 and a short body, so that a client which should never have come here sees
// what looks like success. The listener ends with the object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_servers {

class PlainHttpListener {
 public:
  PlainHttpListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || stop_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close_all();
      throw std::runtime_error("the plain http listener could not start");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainHttpListener() {
    std::uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) {}
    thread_.join();
    close_all();
  }
  PlainHttpListener(const PlainHttpListener&) = delete;
  PlainHttpListener& operator=(const PlainHttpListener&) = delete;

  int port() const { return port_; }

  // Connections made so far, those the kernel has completed but no one has accepted yet included:
  // once a client's connect() has returned, its connection is counted here.
  int connections() {
    std::lock_guard lock(mu_);
    for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++connections_;
      close(fd);
    }
    return connections_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      int fd;
      {
        std::lock_guard lock(mu_);
        fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
      }
      answer(fd);
      close(fd);
    }
  }

  // Reads the request's head and answers it; a client that sends nothing is given up on.
  static void answer(int fd) {
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";
    if (send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) {}
  }

  void close_all() {
    if (listener_ >= 0) close(listener_);
    if (stop_ >= 0) close(stop_);
    listener_ = stop_ = -1;
  }

  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace test_servers
