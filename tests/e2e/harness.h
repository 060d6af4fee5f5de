#pragma once
// The one harness of the end-to-end tests: a private X display, a private home for each run,
// and the real vorn-viewer driven through its page (VORN_EVAL) and read back through the page
// log (VORN_PAGE_LOG).
//
// Waiting: a test waits for the event itself (a page-log line, a file, a window, an exit) with
// the helpers below, never for a fixed time. Their ceilings are far above what anything takes
// on a busy two-core machine, so reaching one means the event will not come. A check that
// something did not happen first waits for a positive marker that comes after it (the page's
// next answer, a later line, a later window).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// How long a test waits for one thing that must happen.
inline constexpr std::chrono::seconds ceiling{120};
// How long a test waits for a whole page script, which may wait for several things in turn.
inline constexpr std::chrono::seconds script_ceiling{300};

// Polls `condition` every 50 ms until it holds or `timeout` has passed; whether it held.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = ceiling) {
  return testing_support::wait_until(condition, timeout);
}
// Waits until the file exists and, when `ready` is given, its content satisfies it.
bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout = ceiling);
bool wait_for_file(const std::string& path, const std::function<bool(const std::string& content)>& ready,
                   std::chrono::milliseconds timeout = ceiling);
// Ids of the private display's shown (mapped) windows whose titles match the extended regular
// expression, as xdotool searches them. A window is named before it is shown; keys and clicks
// reach it only once it is.
std::vector<std::string> windows_named(const std::string& title_pattern);
// Waits until exactly `count` such windows exist; whether they did.
bool wait_for_windows(const std::string& title_pattern, std::size_t count, std::chrono::milliseconds timeout = ceiling);
// Waits for at least one such window; the first one's id, or empty on time-out.
std::string wait_for_window(const std::string& title_pattern, std::chrono::milliseconds timeout = ceiling);

// A fresh folder with HOME, XDG folders, TMPDIR and a runtime folder of its own. Removed with
// everything in it when the object goes.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Writes a file (folders made as needed) and answers its path.
  std::string write(const std::string& rel, const std::string& content) const;
  std::string write_size(const std::string& rel, std::size_t bytes) const;  // pattern bytes
  std::map<std::string, std::string> env() const;

 private:
  std::string root_;
};

struct RunOptions {
  std::vector<std::string> args;                 // after the program name
  std::map<std::string, std::string> env;        // added to the sandbox's
  std::vector<std::string> unset;                // removed from the environment
  std::string script;                            // an async function body; see Viewer
  int eval_wait_s = 1;
  std::string cwd;
  std::string program = VORN_VIEWER_PATH;
  std::vector<std::string> launcher;             // words run before the program (e.g. ip netns exec NS)
  // Soft and hard limits of open descriptors for the program, when not the test's own.
  std::optional<std::pair<unsigned long, unsigned long>> open_files;
};

// One run of the program. With a script, VORN_EVAL runs it in the first window wrapped so that
// `log(x)` writes "page test: <x as JSON>" and the end writes "page test: \"DONE\"" (or
// "page test: {\"fail\":...}" when it throws). The script also has, with the same ceilings:
//   sleep(ms)                         a pause (only to space out inputs, never to wait for something)
//   until(condition, what[, ms])      polls until condition() (may be async) gives a true value,
//                                     which it answers; throws "timed out waiting for <what>"
//   once(target, event[, ms])         the target's next event; a media element's error rejects
class Viewer {
 public:
  Viewer(const Sandbox& sandbox, RunOptions options);
  ~Viewer();
  Viewer(const Viewer&) = delete;

  pid_t pid() const { return pid_; }
  // The page log's lines so far.
  std::vector<std::string> page_lines() const;
  // Test values logged by the script, in order, parsed.
  std::vector<Json> results() const;
  // Waits until the script logs DONE or fails; answers the results.
  std::vector<Json> wait_done(std::chrono::seconds timeout = script_ceiling);
  // Waits until the script has logged `value`; whether it did.
  bool wait_for_result(const Json& value, std::chrono::milliseconds timeout = ceiling);
  // Waits for a page-log line that matches the regular expression (ECMAScript, whole line);
  // the line, or nothing on time-out.
  std::optional<std::string> wait_for_line(const std::string& pattern, std::chrono::milliseconds timeout = ceiling);
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // Waits for the process to end; its exit status, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void terminate();  // SIGTERM, then wait
  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  std::string log_, out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `command` through /bin/sh with the display set; answers its exit status and output.
struct Shell {
  int status;
  std::string output;
};
Shell sh(const std::string& command);

const std::string& display();  // ":N" of the private X server, started on first use

std::string read_all(const std::string& path);           // a file's bytes, empty when missing
std::vector<std::string> names_in(const std::string& dir);  // entry names, sorted
std::string sha256_hex(const std::string& bytes);          // lower-case hexadecimal

}  // namespace e2e
