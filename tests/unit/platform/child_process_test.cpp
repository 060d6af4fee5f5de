// Child processes for their output: what they print, programs that are not there, output past
// the cap, and a time limit that ends the whole group, grandchildren included.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "unit/support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

TEST(ChildProcess, CollectsOutputAndExitStatus) {
  ChildOptions o;
  o.argv = {"sh", "-c", "printf 'one\\ntwo'; echo err >&2; read x; echo \"[$x][$VORN_CHILD_TEST]\"; exit 3"};
  o.env = {{"VORN_CHILD_TEST", "set"}};
  ChildRun r = run_child(o);
  EXPECT_EQ(r.outcome, ChildRun::Outcome::finished);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "one\ntwo[][set]\n");  // no input, errors discarded

  o.argv = {"vorn-no-such-program-anywhere"};
  EXPECT_EQ(run_child(o).outcome, ChildRun::Outcome::not_started);

  // Output past the cap is read and dropped, and the run says so; output that fits is whole.
  struct Case {
    const char* bytes;
    std::size_t kept;
    bool cut;
  };
  o.max_output = 1000;
  for (const Case& c : {Case{"100000", 1000, true}, Case{"1001", 1000, true}, Case{"1000", 1000, false},
                        Case{"10", 10, false}}) {
    o.argv = {"sh", "-c", std::string("head -c ") + c.bytes + " /dev/zero"};
    r = run_child(o);
    EXPECT_EQ(r.outcome, ChildRun::Outcome::finished) << c.bytes;
    EXPECT_EQ(r.output.size(), c.kept) << c.bytes;
    EXPECT_EQ(r.cut, c.cut) << c.bytes;
  }
}

TEST(ChildProcess, TimeLimitEndsTheWholeGroup) {
  TempDir dir;
  const std::string pid_file = dir.path("grandchild.pid");
  ChildOptions o;
  // A grandchild that would outlive its parent and keep the output open for ever.
  o.argv = {"sh", "-c", "sleep 1000 & echo $! > '" + pid_file + "'; echo started; wait"};
  o.limit = 1500ms;
  ChildRun r = run_child(o);
  EXPECT_EQ(r.outcome, ChildRun::Outcome::timed_out);
  EXPECT_EQ(r.output, "started\n");
  long pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // The group was killed; the grandchild, reparented, is gone or a zombie about to be reaped.
  std::string state;
  for (int i = 0; i < 600; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) break;
    state = line.substr(line.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

}  // namespace
}  // namespace platform
