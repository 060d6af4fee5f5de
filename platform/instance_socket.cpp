#include "platform/instance_socket.h"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t header_bytes = 8;

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool socket_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The peer's credentials; false when they cannot be had.
bool peer_of(int fd, ucred* cred) {
  socklen_t len = sizeof *cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof *cred;
}

}  // namespace

// ---- the server, on the main loop --------------------------------------------------------

struct Connection {
  InstanceServer::Impl* server = nullptr;
  int fd = -1;
  guint watch = 0;
  guint timer = 0;
  std::vector<std::uint8_t> data;
};

struct InstanceServer::Impl {
  int fd = -1;
  std::string path;
  guint watch = 0;
  InstanceHandler handler;
  std::set<Connection*> connections;

  void drop(Connection* c) {
    if (c->watch) g_source_remove(c->watch);
    if (c->timer) g_source_remove(c->timer);
    close(c->fd);
    connections.erase(c);
    delete c;
  }
};

namespace {

// Reads what has arrived, never more than the message needs; answers once it is whole.
gboolean on_readable(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  InstanceServer::Impl* server = c->server;
  for (;;) {
    std::size_t want = header_bytes;
    if (c->data.size() >= header_bytes) want += read_u32(c->data.data() + 4);
    if (c->data.size() == want) break;
    std::size_t have = c->data.size();
    c->data.resize(want);
    ssize_t n = recv(c->fd, c->data.data() + have, want - have, MSG_DONTWAIT);
    c->data.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n <= 0) {  // ended or failed before the message was whole
      c->watch = 0;
      server->drop(c);
      return G_SOURCE_REMOVE;
    }
    if (c->data.size() == header_bytes && read_u32(c->data.data() + 4) > max_instance_message) {
      c->watch = 0;
      server->drop(c);
      return G_SOURCE_REMOVE;
    }
  }
  std::uint32_t tag = read_u32(c->data.data());
  std::uint32_t answer = server->handler(tag, std::span(c->data).subspan(header_bytes));
  std::uint8_t reply[4];
  put_u32(reply, answer);
  // Four bytes into an empty socket buffer: this does not block.
  (void)send(c->fd, reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL);
  c->watch = 0;
  server->drop(c);
  return G_SOURCE_REMOVE;
}

gboolean on_too_slow(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  c->timer = 0;
  c->server->drop(c);
  return G_SOURCE_REMOVE;
}

gboolean on_incoming(gint, GIOCondition, gpointer data) {
  auto* server = static_cast<InstanceServer::Impl*>(data);
  for (;;) {
    int fd = accept4(server->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return G_SOURCE_CONTINUE;  // EAGAIN, or out of descriptors: try again when called again
    }
    ucred cred{};
    // Only this user's own copies may hand anything over.
    if (!peer_of(fd, &cred) || cred.uid != geteuid() || server->connections.size() >= max_instance_connections) {
      close(fd);
      continue;
    }
    auto* c = new Connection;
    c->server = server;
    c->fd = fd;
    c->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, c);
    c->timer = g_timeout_add_seconds(static_cast<guint>(instance_connection_limit.count()), on_too_slow, c);
    server->connections.insert(c);
  }
}

}  // namespace

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<InstanceServer> InstanceServer::listen(const std::string& path, InstanceHandler handler) {
  sockaddr_un addr;
  if (!socket_address(path, &addr)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The caller holds the instance lock, so a socket already there belongs to a copy that ended.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 16) != 0) {
    close(fd);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = path;
  impl->handler = std::move(handler);
  impl->watch = g_unix_fd_add(fd, G_IO_IN, on_incoming, impl.get());
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

InstanceServer::~InstanceServer() {
  if (impl_->watch) g_source_remove(impl_->watch);
  while (!impl_->connections.empty()) impl_->drop(*impl_->connections.begin());
  close(impl_->fd);
  unlink(impl_->path.c_str());
}

// ---- the client ----------------------------------------------------------------------------

std::unique_ptr<InstanceClient> InstanceClient::connect(const std::string& path) {
  sockaddr_un addr;
  if (!socket_address(path, &addr)) return nullptr;
  // Non-blocking, so that a full backlog counts as "not answering" instead of stalling.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  ucred cred{};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peer_of(fd, &cred) ||
      cred.uid != geteuid()) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<InstanceClient>(new InstanceClient(fd, static_cast<long>(cred.pid)));
}

InstanceClient::~InstanceClient() { close(fd_); }

std::optional<std::uint32_t> InstanceClient::send(std::uint32_t tag, std::span<const std::uint8_t> payload,
                                                  std::chrono::milliseconds limit) {
  if (payload.size() > max_instance_message) return std::nullopt;
  std::vector<std::uint8_t> message(header_bytes);
  put_u32(message.data(), tag);
  put_u32(message.data() + 4, static_cast<std::uint32_t>(payload.size()));
  message.insert(message.end(), payload.begin(), payload.end());

  auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait_for = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  };

  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT)) continue;
    return std::nullopt;
  }
  std::uint8_t answer[4];
  std::size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = recv(fd_, answer + got, sizeof answer - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLIN)) continue;
    return std::nullopt;
  }
  return read_u32(answer);
}

}  // namespace platform
