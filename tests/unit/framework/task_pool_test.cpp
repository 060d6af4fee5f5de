// The command runtime's pools: their threads are never joined, so a process that used them must
// still end at once when it exits.
#include "framework/task_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

extern char** environ;

namespace fw {
namespace {

constexpr const char* child_variable = "VORN_UNIT_EXIT_AFTER";

// In the child: use the pool named by the variable, then exit the normal way.
void exit_after_using_pools() {
  std::string which = std::getenv(child_variable);
  std::promise<void> done;
  if (which == "task") run_task([&] { done.set_value(); });
  else run_blocking([&] { done.set_value(); });
  done.get_future().wait();
  std::exit(0);
}

// Runs this test binary on one test with the variable set; answers whether it exited with 0
// within the time.
bool child_exits(const std::string& which, std::chrono::seconds within) {
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + std::string(testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                       "." + testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(child_variable) + "=" + which);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TaskPool, ProcessEndsAfterTasks) {
  if (std::getenv(child_variable)) exit_after_using_pools();
  EXPECT_TRUE(child_exits("task", std::chrono::seconds(5)));
}

TEST(TaskPool, ProcessEndsAfterBlockingWork) {
  if (std::getenv(child_variable)) exit_after_using_pools();
  EXPECT_TRUE(child_exits("blocking", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace fw
