// Accelerated tile launch in the real program: the registration's outcome in the launch log, and
// a tile-launch message on the instance socket opening a new empty window.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The launch log's messages of one process, in order.
std::vector<std::string> messages_of(const std::string& log, pid_t pid) {
  static const std::regex line("^[0-9]+ pid ([0-9]+) \\+[0-9]+ ms (.*)$");
  std::vector<std::string> out;
  std::istringstream in(read_all(log));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line) && std::stol(m[1]) == pid) out.push_back(m[2]);
  }
  return out;
}

std::string socket_in(const Sandbox& box) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(box.path("run"), ec))
    if (e.path().extension() == ".sock") return e.path().string();
  return {};
}

// One message on the instance socket: tag, byte count and payload, each count little-endian;
// answers the u32 that comes back, or nothing.
std::optional<std::uint32_t> send_message(const std::string& path, std::uint32_t tag, std::vector<std::uint8_t> payload) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> message;
  for (std::uint32_t v : {tag, static_cast<std::uint32_t>(payload.size())})
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  message.insert(message.end(), payload.begin(), payload.end());
  std::uint8_t answer[4];
  bool ok = send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()) &&
            recv(fd, answer, 4, MSG_WAITALL) == 4;
  close(fd);
  if (!ok) return std::nullopt;
  return std::uint32_t(answer[0]) | std::uint32_t(answer[1]) << 8 | std::uint32_t(answer[2]) << 16 |
         std::uint32_t(answer[3]) << 24;
}

TEST(TileLaunch, TheRegistrationIsLoggedAndATileLaunchOpensAnEmptyWindow) {
  Sandbox box;
  const std::string log = box.path("launch.log");
  Viewer first(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
  auto has = [&](const std::string& message) {
    auto all = messages_of(log, first.pid());
    return std::find(all.begin(), all.end(), message) != all.end();
  };
  // This desktop has no registration class for it; the program runs on.
  ASSERT_TRUE(wait_until([&] { return has("this Windows has no accelerated launch (0x80040154)"); }))
      << read_all(log) << first.stderr_text();
  auto lines = messages_of(log, first.pid());
  auto unlock = std::find(lines.begin(), lines.end(), "accelerated launch: AvailableWithoutToken; package none");
  auto no_class = std::find(lines.begin(), lines.end(), "this Windows has no accelerated launch (0x80040154)");
  EXPECT_LT(unlock, no_class);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("accelerated launch"); }), 1);

  ASSERT_TRUE(wait_for_windows("^Vorn$", 1));
  ASSERT_FALSE(socket_in(box).empty());
  // The launching process's id travels first in the payload.
  EXPECT_EQ(send_message(socket_in(box), 0x804C, {0x39, 0x30, 0, 0}), 0u);
  EXPECT_TRUE(wait_until([&] { return has("accelerated tile launch (from pid 12345)"); }));
  EXPECT_TRUE(wait_for_windows("^Vorn$", 2));
  EXPECT_TRUE(wait_until([&] {
    auto all = messages_of(log, first.pid());
    return std::any_of(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("opened window vorn-2 in "); });
  }));
  first.terminate();
  EXPECT_EQ(first.wait_exit(0ms), 0);
}

}  // namespace
}  // namespace e2e
