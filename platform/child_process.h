#pragma once
// Running another program for what it prints, with a time limit. The child starts in a process
// group of its own with nothing on its standard input and its errors discarded; when the time
// is up the whole group is ended, so nothing it started outlives the limit.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's own
  std::chrono::milliseconds limit{60'000};
  std::size_t max_output = 4u << 20;  // what is printed beyond this is read and dropped
};

struct ChildRun {
  enum class Outcome { finished, not_started, timed_out };
  Outcome outcome = Outcome::not_started;
  int exit_status = -1;  // the exit code, or 128 + the signal that ended it
  std::string output;    // its standard output, up to the cap
  bool cut = false;      // it printed more than the cap, and the rest was dropped
};

// Waits until the child has exited and its output has ended, or the limit has passed.
ChildRun run_child(const ChildOptions& options);

}  // namespace platform
