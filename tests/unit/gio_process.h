#pragma once
// GIO takes the XDG folders of the process at its first look and keeps them for the life of the
// process, and so does what it read there. A test with folders of its own must be where GIO first
// looks: here when this process has not looked yet (ctest runs one test a process), else in a new
// run of this binary limited to the test, whose failures are the test's own. Never a skip: the
// whole binary and ctest run and judge the same cases.
//
//   TEST_F(Suite, Case) {
//     if (testing_support::ran_in_own_process()) return;
//     ...
//   }
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr const char* own_process_variable = "VORN_UNIT_OWN_GIO_PROCESS";

// Whether GIO in this process takes the folders that the environment names now (a variable
// that is not set leaves GIO's choice alone).
inline bool gio_takes_these_folders() {
  auto same = [](const char* variable, const std::string& taken) {
    const char* set = std::getenv(variable);
    return !set || taken == set;
  };
  std::string data_dirs;
  for (const gchar* const* d = g_get_system_data_dirs(); *d; ++d) data_dirs += (data_dirs.empty() ? "" : ":") + std::string(*d);
  return same("XDG_CONFIG_HOME", g_get_user_config_dir()) && same("XDG_DATA_HOME", g_get_user_data_dir()) &&
         same("XDG_DATA_DIRS", data_dirs);
}

// False when the calling test is to go on here. True when it ran in a process of its own (its
// outcome reported as this test's) and the caller is to return.
inline bool ran_in_own_process() {
  if (gio_takes_these_folders()) return false;
  if (std::getenv(own_process_variable)) {
    ADD_FAILURE() << "GIO took other folders before this test began, even in a process of its own";
    return true;
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + name, brief = "--gtest_brief=1";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(own_process_variable) + "=1");
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), brief.data(), nullptr};
  // The child's report is shown only when it failed: a passing one says nothing new.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << name << " could not run in a process of its own: " << g_strerror(errno);
    return true;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) report.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  close(out[0]);
  if (spawned != 0) {
    ADD_FAILURE() << name << " could not run in a process of its own: " << g_strerror(spawned);
    return true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " failed in a process of its own (status " << status << "):\n" << report;
  return true;
}

}  // namespace testing_support
