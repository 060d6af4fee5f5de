// Whether a D-Bus address names a bus that takes a connection now, against real listening and
// closed sockets: only a listener counts, and forms that would start a bus are the user's own.
#include "platform/session_bus_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "unit/support.h"

namespace platform {
namespace {

// A listening socket; `name` is a path, or an abstract name when `abstract`.
int listen_unix(const std::string& name, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(fd, 4) != 0) return -1;
  return fd;
}

// A loopback TCP port that listens, or that nothing listens on any more.
int tcp_port(bool listening, int* fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0)
    return -1;
  if (!listening) close(fd);
  *fd_out = listening ? fd : -1;
  return ntohs(sa.sin_port);
}

using testing_support::write_text;
class BusAddress : public testing_support::TempFolderTest {};

TEST_F(BusAddress, OnlyAListenerOrTheUsersOwnStarterCounts) {
  const std::string live = path("bus socket");  // a space, escaped in the address
  int unix_fd = listen_unix(live, false);
  ASSERT_GE(unix_fd, 0);
  const std::string abstract = "vorn-unit-bus-" + std::to_string(getpid());
  int abstract_fd = listen_unix(abstract, true);
  ASSERT_GE(abstract_fd, 0);
  write_text(path("plain file"), "");
  int tcp_fd = -1, unused = -1;
  const std::string open_port = std::to_string(tcp_port(true, &tcp_fd));
  const std::string closed_port = std::to_string(tcp_port(false, &unused));
  const std::string escaped = "unix:path=" + root_ + "/bus%20socket";

  struct Case {
    std::string address;
    bool reachable;
  };
  const Case cases[] = {
      {escaped, true},
      {escaped + ",guid=0123456789abcdef0123456789abcdef", true},
      {"unix:abstract=" + abstract, true},
      {"unix:path=" + path("nothing here"), false},
      {"unix:path=" + path("plain file") + "/bus", false},
      {"unix:path=/dev/null/no-session-bus", false},
      {no_session_bus_address, false},
      {"unix:path=" + path("nothing here") + ";" + escaped, true},
      {"unix:tmpdir=/tmp", false},  // where a bus would listen, not one that does
      {"tcp:host=127.0.0.1,port=" + open_port, true},
      {"tcp:host=localhost,port=" + open_port + ",family=ipv4", true},
      {"tcp:host=127.0.0.1,port=" + closed_port, false},
      {"nonce-tcp:host=127.0.0.1,port=" + closed_port + ",noncefile=/tmp/x", false},
      {"autolaunch:", true},
      {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", true},
      {"", false},
      {"no kind here", false},
      {"un!x:path=" + live, false},
  };
  for (const Case& c : cases) EXPECT_EQ(bus_address_reachable(c.address), c.reachable) << c.address;
  close(unix_fd);
  close(abstract_fd);
  close(tcp_fd);
}

}  // namespace
}  // namespace platform
