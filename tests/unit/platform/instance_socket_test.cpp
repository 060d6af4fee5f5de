// The instance lock and socket over real files and sockets: one holder at a time, one message
// per connection, and a main loop that keeps turning while peers are slow, silent or too big.
#include "platform/instance_socket.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "platform/instance_lock.h"
#include "unit/support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Turns the default main loop, as the program's event loop would, until `done` is ready.
template <typename T>
T serve_until(std::future<T>& done) {
  while (done.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
  // get() is reached only once the future is ready, so it never blocks the loop; an exception
  // thrown on the client thread is rethrown here, as std::async futures do.
  return done.get();
}

// Connects without InstanceClient, so the test can write any bytes, partial or malformed, at its
// own pace; gives -1 when nothing accepts at the path.
int raw_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The returned object is the hold: a second take while it lives gives nothing, and resetting it
// lets the next take succeed.
TEST(InstanceLock, OneHolderAtATime) {
  testing_support::TempDir dir;
  std::string path = dir / "VornViewer-test.lock";
  auto first = InstanceLock::take(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceLock::take(path));
  first.reset();
  EXPECT_TRUE(InstanceLock::take(path));
  // A path under a folder that does not exist and an empty path both give an empty result.
  EXPECT_FALSE(InstanceLock::take(dir / "missing/x.lock"));
  EXPECT_FALSE(InstanceLock::take(""));
}

TEST(InstanceSocket, OneMessageOneAnswer) {
  testing_support::TempDir dir;
  std::string path = dir / "VornViewer-test.sock";
  EXPECT_FALSE(InstanceClient::connect(path)) << "nobody listens yet";

  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> got;
  // The handler's return value is the answer the client gets back: 1 for tag 7, 0 otherwise; got
  // is read only after serve_until returns, once the client thread has finished.
  auto server = InstanceServer::listen(path, [&](std::uint32_t tag, std::span<const std::uint8_t> payload) {
    got.emplace_back(tag, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    return tag == 7 ? 1u : 0u;
  });
  ASSERT_TRUE(server);

  // 3u << 20 is 3 MiB, far more than one read brings in; each byte is i * 13 cut to eight bits, so
  // index 20 gives 260 mod 256 = 4.
  std::vector<std::uint8_t> big(3u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  // Clients run on their own thread because send waits for the answer, which only comes while this
  // thread turns the main loop.
  auto sent = std::async(std::launch::async, [&] {
    std::vector<std::optional<std::uint32_t>> answers;
    for (std::uint32_t tag : {7u, 8u}) {
      auto client = InstanceClient::connect(path);
      // A failed connect returns the answers so far, so the size check below fails rather than the
      // test hanging.
      if (!client) return answers;
      EXPECT_EQ(client->peer_pid(), getpid());
      // Tag 8 carries an empty span, so a zero-length message must also reach the handler and be
      // answered.
      answers.push_back(client->send(tag, tag == 7 ? std::span<const std::uint8_t>(big) : std::span<const std::uint8_t>(), 5000ms));
    }
    return answers;
  });
  auto answers = serve_until(sent);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], 1u);
  EXPECT_EQ(answers[1], 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 7u);
  EXPECT_EQ(got[0].second, big);
  EXPECT_EQ(got[1].first, 8u);
  EXPECT_TRUE(got[1].second.empty());

  // Destroying the server takes the socket file with it, as the two checks below require.
  server.reset();
  EXPECT_FALSE(InstanceClient::connect(path)) << "the socket goes with the server";
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(InstanceSocket, SlowSilentAndOversizedPeersNeverHoldTheLoop) {
  testing_support::TempDir dir;
  std::string path = dir / "VornViewer-test.sock";
  // A socket left by a copy that ended is replaced.
  {
    // bind creates the socket file; closing without listen leaves the file in place with nothing
    // accepting on it, so listen below meets an existing path.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
  }
  // Counts messages that reach the handler; the silent and oversized peers must never add to it.
  int taken = 0;
  auto server = InstanceServer::listen(path, [&](std::uint32_t, std::span<const std::uint8_t> p) {
    ++taken;
    // Answering with the payload size lets each peer check that its whole message arrived.
    return static_cast<std::uint32_t>(p.size());
  });
  ASSERT_TRUE(server);

  // All blocking reads and writes happen on this thread while the test thread turns the loop; a
  // server that waited on one peer would stall the rest.
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::string> log;
    int silent = raw_connect(path);  // connects and says nothing
    // This header announces more than the cap, so the server must give up on the connection
    // instead of waiting for a body that never comes.
    int oversized = raw_connect(path);
    std::uint8_t header[8] = {1, 0, 0, 0, 0x01, 0x00, 0x90, 0x00};  // 9 MiB + 1: over the cap
    (void)!write(oversized, header, sizeof header);
    // One byte every 20 ms, so the eleven bytes take about 220 ms and the server has to keep a
    // partial message across many loop turns.
    int slow = raw_connect(path);
    const std::uint8_t message[] = {9, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    for (std::uint8_t b : message) {
      (void)!write(slow, &b, 1);
      std::this_thread::sleep_for(20ms);
    }
    // Meanwhile a well-behaved peer is served at once.
    auto client = InstanceClient::connect(path);
    // The quick peer sends five zero bytes, so its answer is 5.
    auto quick = client ? client->send(2, std::vector<std::uint8_t>(5), 2000ms) : std::nullopt;
    log.push_back("quick " + (quick ? std::to_string(*quick) : std::string("none")));
    std::uint8_t answer[4] = {};
    // The slow peer's answer arrives once its last byte is in: four bytes, the first of which is
    // the payload size 3.
    auto n = read(slow, answer, 4);
    log.push_back("slow " + std::to_string(n) + " " + std::to_string(answer[0]));
    // A read of 0 is end of file: the oversized peer was closed without an answer.
    log.push_back("oversized " + std::to_string(read(oversized, answer, 4)));
    // The silent peer stays connected until now, yet the quick and slow peers were served the
    // whole time.
    close(silent);
    close(oversized);
    close(slow);
    return log;
  });
  auto log = serve_until(done);
  EXPECT_EQ(log, (std::vector<std::string>{"quick 5", "slow 4 3", "oversized 0"}));
  EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace platform
