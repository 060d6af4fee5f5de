// One copy holds the instance; later starts hand their files to it and end. Observed through
// the launch log, the windows' titles and the later copy's exit status.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The messages the launch log holds for one process, in order; every line checked for form.
std::vector<std::string> messages_of(const std::string& log, pid_t pid) {
  static const std::regex line("^([0-9]+) pid ([0-9]+) \\+([0-9]+) ms (.*)$");
  std::vector<std::string> out;
  for (const auto& l : lines_of(log)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (!m.empty() && std::stol(m[2]) == pid) out.push_back(m[4]);
  }
  return out;
}

bool has_message(const std::string& log, pid_t pid, const std::string& message) {
  auto all = messages_of(log, pid);
  return std::find(all.begin(), all.end(), message) != all.end();
}

std::string socket_in(const Sandbox& box) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.path("run"), ec))
    if (e.path().extension() == ".sock") return e.path().string();
  return {};
}

// Starts the copy that holds the instance and waits until it listens for later starts.
void wait_until_serving(Viewer& first, const Sandbox& box, const std::string& log) {
  ASSERT_TRUE(first.wait_for([&] { return has_message(log, first.pid(), "holds the instance"); }, ceiling))
      << first.stderr_text();
  ASSERT_TRUE(first.wait_for([&] { return !socket_in(box).empty(); }, ceiling)) << first.stderr_text();
}

TEST(SingleInstance, ASecondStartHandsItsFilesToTheFirstCopy) {
  Sandbox box;
  const std::string log = box.path("launch.log");
  box.write("docs/one.txt", "first handed file");
  box.write("docs/two.txt", "second handed file");
  box.write("one.txt", "not this one: it is relative to the first copy's folder");
  Viewer first(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
  wait_until_serving(first, box, log);

  Viewer second(box, {.args = {"one.txt", "-x", "missing.txt", "two.txt"},
                      .env = {{"VORN_LAUNCH_LOG", log}},
                      .cwd = box.path("docs")});
  ASSERT_EQ(second.wait_exit(ceiling), 0) << second.stderr_text();
  EXPECT_EQ(messages_of(log, second.pid()), std::vector<std::string>{"handed over to pid " + std::to_string(first.pid())});

  // Two new windows, each showing its file, in the order given.
  EXPECT_TRUE(wait_for_windows("^one.txt — Vorn$", 1));
  EXPECT_TRUE(wait_for_windows("^two.txt — Vorn$", 1));
  // The windows' titles come from their pages, the log lines from the thread that opened them:
  // neither waits for the other. The tile-launch registration logs from a thread of its own, in
  // no fixed order with these.
  std::vector<std::string> taken;
  EXPECT_TRUE(wait_until([&] {
    taken = messages_of(log, first.pid());
    std::erase_if(taken, [](const std::string& m) {
      return m.starts_with("accelerated launch: ") || m.starts_with("this Windows has no accelerated launch");
    });
    return taken.size() >= 4;
  }));
  ASSERT_GE(taken.size(), 4u);
  EXPECT_EQ(taken[0], "holds the instance");
  EXPECT_EQ(taken[1], "took a launch with 2 file(s)");
  EXPECT_TRUE(std::regex_match(taken[2], std::regex("opened window vorn-2 in [0-9]+ ms"))) << taken[2];
  EXPECT_TRUE(std::regex_match(taken[3], std::regex("opened window vorn-3 in [0-9]+ ms"))) << taken[3];

  // A start without files opens one more window without a file.
  std::size_t plain = windows_named("^Vorn$").size();
  Viewer third(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
  ASSERT_EQ(third.wait_exit(ceiling), 0) << third.stderr_text();
  EXPECT_TRUE(wait_for_windows("^Vorn$", plain + 1));
  EXPECT_TRUE(has_message(log, first.pid(), "took a launch with 0 file(s)"));
  EXPECT_FALSE(first.wait_exit(0ms)) << "the first copy runs on";
}

TEST(SingleInstance, ANameInLatin1IsHandedOverWhole) {
  Sandbox box;
  const std::string log = box.path("launch.log");
  box.write("docs/caf\xE9.txt", "handed over in Latin-1");  // "café.txt"
  Viewer first(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
  wait_until_serving(first, box, log);

  Viewer second(box, {.args = {"caf\xE9.txt"}, .env = {{"VORN_LAUNCH_LOG", log}}, .cwd = box.path("docs")});
  ASSERT_EQ(second.wait_exit(ceiling), 0) << second.stderr_text();
  // The new window shows the file under its name (its stray byte shown as a replacement
  // character), not an empty window.
  EXPECT_TRUE(wait_for_windows("^caf.*txt — Vorn$", 1)) << first.stderr_text();
  EXPECT_TRUE(has_message(log, first.pid(), "took a launch with 1 file(s)"));
}

TEST(SingleInstance, AfterTheHolderEndsTheNextStartHoldsTheInstance) {
  Sandbox box;
  const std::string log = box.path("launch.log");
  {
    Viewer first(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
    wait_until_serving(first, box, log);
    first.terminate();  // an ordinary end: the exit handler lets go
    EXPECT_EQ(first.wait_exit(0ms), 0);
  }
  EXPECT_TRUE(socket_in(box).empty()) << "the socket went with its copy";
  {
    Viewer next(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
    wait_until_serving(next, box, log);
    EXPECT_EQ(messages_of(log, next.pid()).front(), "holds the instance");
    kill(next.pid(), SIGKILL);  // an end without the exit handler: the socket file stays behind
    next.wait_exit(ceiling);
  }
  EXPECT_FALSE(socket_in(box).empty());
  Viewer after_crash(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
  wait_until_serving(after_crash, box, log);
  // Its socket replaced the stale one: a later start reaches it.
  Viewer later(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
  EXPECT_EQ(later.wait_exit(ceiling), 0) << later.stderr_text();
  EXPECT_TRUE(has_message(log, later.pid(), "handed over to pid " + std::to_string(after_crash.pid())));
}

TEST(SingleInstance, WithoutAnInstanceSocketLaterStartsRunOnTheirOwn) {
  Sandbox box;
  const std::string log = box.path("launch.log");
  // A runtime folder whose path is too long for a socket address: the lock works, the socket not.
  std::string runtime = box.path("run/" + std::string(120, 'r'));
  fs::create_directories(runtime);
  std::map<std::string, std::string> env{{"VORN_LAUNCH_LOG", log}, {"XDG_RUNTIME_DIR", runtime}};
  Viewer first(box, {.env = env});
  ASSERT_TRUE(first.wait_for([&] { return has_message(log, first.pid(), "the instance window could not be made"); }, ceiling))
      << first.stderr_text();
  EXPECT_EQ(messages_of(log, first.pid()).front(), "holds the instance");
  Viewer second(box, {.env = env});
  EXPECT_TRUE(second.wait_for(
      [&] { return has_message(log, second.pid(), "no running Vorn answered; starting on its own"); }, ceiling));
  EXPECT_TRUE(wait_for_windows("^Vorn$", 2)) << "both copies run";
  EXPECT_FALSE(second.wait_exit(0ms));
}

// A runtime folder that another user owns is no place to meet: each copy runs on its own,
// without waiting for one to answer, and puts no lock or socket there.
TEST(SingleInstance, ARuntimeFolderOfAnotherUsersIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  Sandbox box;
  const std::string log = box.path("launch.log");
  const std::string theirs = box.path("run/theirs");
  fs::create_directories(theirs);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  std::map<std::string, std::string> env{{"VORN_LAUNCH_LOG", log}, {"XDG_RUNTIME_DIR", theirs}};
  Viewer first(box, {.env = env});
  Viewer second(box, {.env = env});
  const std::string alone = "no running Vorn answered; starting on its own";
  EXPECT_TRUE(wait_for_windows("^Vorn$", 2)) << "both copies run";
  EXPECT_EQ(messages_of(log, first.pid()), std::vector<std::string>{alone});
  EXPECT_EQ(messages_of(log, second.pid()), std::vector<std::string>{alone});
  for (const auto& name : names_in(theirs))  // (the desktop's settings library keeps its own files there)
    EXPECT_FALSE(name.ends_with(".lock") || name.ends_with(".sock")) << name;
}

// Sends one hand-over as another user, or as ourselves; answers 1 or 0 when answered, -1 when
// the connection was closed without an answer, -2 when it could not connect.
int hand_over_as(const std::string& socket_path, uid_t uid) {
  pid_t child = fork();
  if (child == 0) {
    if (uid != getuid()) {
      gid_t gid = 65534;
      if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(102);
    std::u16string payload = u"VORN1\0/\0"s;
    std::vector<std::uint8_t> message = {0x4E, 0x52, 0x4F, 0x56, static_cast<std::uint8_t>(payload.size() * 2), 0, 0, 0};
    for (char16_t u : payload) {
      message.push_back(static_cast<std::uint8_t>(u & 0xFF));
      message.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    // The refusing side may close before the message is even written.
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) _exit(101);
    std::uint8_t answer[4];
    ssize_t n = read(fd, answer, 4);
    _exit(n == 4 ? answer[0] : 101);
  }
  int status = 0;
  waitpid(child, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  return code == 101 ? -1 : code == 102 ? -2 : code;
}

TEST(SingleInstance, AnotherUsersConnectionIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "this test switches to another user, which needs root";
  Sandbox box;
  const std::string log = box.path("launch.log");
  Viewer first(box, {.env = {{"VORN_LAUNCH_LOG", log}}});
  wait_until_serving(first, box, log);
  // Open the way through the file system, so that only the peer check stands in it.
  std::string sock = socket_in(box);
  chmod(box.root().c_str(), 0711);
  chmod(box.path("run").c_str(), 0711);
  chmod(sock.c_str(), 0666);

  EXPECT_EQ(hand_over_as(sock, 65534), -1) << "refused without an answer";
  // The same message from this user is taken, and is the only one taken.
  EXPECT_EQ(hand_over_as(sock, getuid()), 1);
  EXPECT_TRUE(first.wait_for([&] { return has_message(log, first.pid(), "took a launch with 0 file(s)"); }, ceiling));
  auto taken = messages_of(log, first.pid());
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "took a launch with 0 file(s)"), 1);
}

}  // namespace
}  // namespace e2e
