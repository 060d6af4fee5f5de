#include "platform/session_bus_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/owned_fd.h"
#include "platform/percent.h"

namespace platform {

namespace {

// A bus on another machine may take a moment to accept; a start does not wait longer.
constexpr int connect_limit_ms = 1000;

std::atomic<bool> bus_present{true};

// A listener at a local socket name: the name as the address gives it, or an abstract one.
bool local_socket_accepts(const std::string& name, bool abstract) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (name.empty() || name.size() + offset >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path + offset, name.data(), name.size());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), length) == 0) return true;
  // A listener whose queue is full is there, only busy.
  return errno == EAGAIN;
}

bool tcp_accepts(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Only numbers and the loopback name: looking a name up could wait on the network.
  hints.ai_flags = AI_NUMERICSERV | (host == "localhost" ? 0 : AI_NUMERICHOST);
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    OwnedFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
      break;
    }
    if (errno != EINPROGRESS) continue;
    pollfd p{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&p, 1, connect_limit_ms) == 1 &&
         ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::freeaddrinfo(found);
  return ok;
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One entry, "kind:key=value,...".
bool entry_reachable(std::string_view entry) {
  auto colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view kind = entry.substr(0, colon);
  std::map<std::string, std::string> keys;
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    keys[std::string(pair.substr(0, eq))] = percent_decode_bytes(pair.substr(eq + 1));
  }
  if (kind == "unix") {
    if (keys.count("path")) return local_socket_accepts(keys["path"], false);
    if (keys.count("abstract")) return local_socket_accepts(keys["abstract"], true);
    return false;  // the other forms say where a bus may listen, not where one does
  }
  if (kind == "tcp" || kind == "nonce-tcp") {
    const std::string& host = keys["host"];
    in6_addr any;
    bool numeric_or_loopback = host.empty() || host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
                               ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
    // A named host is the user's own choice, not something to look up here.
    return numeric_or_loopback ? tcp_accepts(host, keys["port"]) : true;
  }
  // autolaunch:, launchd:, unixexec: and the like: asked for by name.
  for (char c : kind)
    if (!is_name_character(c)) return false;
  return !kind.empty();
}

}  // namespace

bool bus_address_reachable(std::string_view address) {
  while (!address.empty()) {
    auto semicolon = address.find(';');
    if (entry_reachable(address.substr(0, semicolon))) return true;
    if (semicolon == std::string_view::npos) break;
    address.remove_prefix(semicolon + 1);
  }
  return false;
}

bool settle_session_bus() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bool reachable = false;
  if (given && *given) {
    reachable = bus_address_reachable(given);
  } else {
    // Where none is named, GLib and libdbus look in the user's runtime folder next.
    if (given) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    reachable = runtime && runtime[0] == '/' && local_socket_accepts(std::string(runtime) + "/bus", false);
  }
  if (!reachable) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", no_session_bus_address, 1);
    // GTK's portals live on the session bus too.
    ::setenv("GTK_USE_PORTAL", "0", 1);
  }
  bus_present = reachable;
  return reachable;
}

bool has_session_bus() { return bus_present; }

}  // namespace platform
