// Outgoing connections to peers on the local network.
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/files.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A loopback listener whose queue of finished connections holds none: once one connection
// waits in it unaccepted, the kernel drops every further SYN, as a device behind a filter that
// drops them does. A connect then lasts until the kernel gives up (about two minutes) unless the
// client's own deadline ends it.
TEST(TcpClient, APeerThatDropsConnectionAttemptsFailsByTheDeadline) {
  OwnedFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener.get(), 0), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::uint16_t port = ntohs(sa.sin_port);

  TcpConnect waiting = connect_tcp("127.0.0.1", port, 10s);
  ASSERT_GE(waiting.fd.get(), 0) << waiting.error;

  // The attempt runs on a thread of its own, so that a connect that outlives its deadline fails
  // this test at the ceiling instead of holding it for the kernel's two minutes.
  auto result = std::make_shared<std::promise<TcpConnect>>();
  auto got = result->get_future();
  std::thread([result, port] { result->set_value(connect_tcp("127.0.0.1", port, 1500ms)); }).detach();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "the connect outlived its deadline";
  TcpConnect dropped = got.get();
  EXPECT_LT(dropped.fd.get(), 0);
  EXPECT_EQ(dropped.error, SysError{ETIMEDOUT}.text());
}

}  // namespace
}  // namespace platform
