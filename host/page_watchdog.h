#pragma once
// The page watchdog: every window's page sends a heartbeat; a thread reports, and reloads, a
// page that went silent while it was on screen. Also the handler of failed web processes and
// the crash test that exercises all of this.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/channel.h"

namespace vorn {

struct HostState;
struct FileState;

using SteadyTime = std::chrono::steady_clock::time_point;

struct Heartbeat {
  SteadyTime last;     // the page's last heartbeat, or when the watchdog last reset it
  bool hidden = false;  // the page's own word that it is not visible
};

struct HeartbeatTable {
  std::mutex mu;
  std::optional<std::map<std::string, Heartbeat>> beats;  // made by the first heartbeat
};

inline constexpr std::chrono::seconds watchdog_period{5};
inline constexpr std::chrono::seconds silence_limit{90};
inline constexpr std::chrono::seconds sleep_gap{20};  // a longer cycle means the machine slept
inline constexpr std::chrono::seconds hang_memory{1800};
inline constexpr int hang_reload_limit = 3;
inline constexpr const char* hang_marker = "-window-hang";
inline constexpr std::chrono::seconds crash_test_delay{6};
// How long a web process may go on not answering before it counts as failed. The engine calls
// it unresponsive about 3 s after an input goes unanswered; 15 s more is at least the patience
// of browsers that offer to end a hung page, so that a page merely busy is left alone.
inline constexpr std::chrono::seconds unanswered_limit{15};

inline constexpr const char* hang_what = "the window stopped responding";
inline constexpr const char* hang_restarted_yes = "yes, the page was loaded again";
inline constexpr const char* hang_restarted_no = "no: it had been loaded again 3 times in 30 minutes";
inline constexpr const char* failed_what = "the window's page stopped";
inline constexpr const char* crash_test_panic = "VORN_CRASH_TEST=panic";
inline constexpr const char* hang_script = "setTimeout(() => { for (;;) {} }, 100)";

// What the watchdog reaches outside itself, so that a test can give it its own clock.
struct WatchdogWorld {
  std::function<SteadyTime()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  std::function<bool(const std::string& label)> window_exists;
  std::function<void(const std::string& label)> reload;
  // Hang reports of any window younger than 30 minutes; nothing when they cannot be counted.
  std::function<std::optional<int>()> recent_hangs;
  std::function<void(std::string_view details)> write_hang_report;
};
WatchdogWorld real_watchdog_world(FileState& files);

// One cycle: sleep, then judge the heartbeats.
void watchdog_turn(HeartbeatTable& table, const WatchdogWorld& world);
[[noreturn]] void watchdog(HeartbeatTable& table, WatchdogWorld world);
// Starts the "vorn-watchdog" thread.
void start_watchdog(HeartbeatTable& table, FileState& files);

// Entries of the folder whose names hold the hang marker and that were modified less than
// 30 minutes before `now`; nothing when the folder cannot be listed.
std::optional<int> count_recent_hangs(const std::string& dir, std::chrono::system_clock::time_point now);
std::string hang_details(long long silent_seconds, bool reloaded);

struct ProcessFailure {
  const char* message;
  bool reload;
};
// What a failed web process of the given kind means (kinds as WebView2 numbers them).
ProcessFailure process_failure(int kind);
std::string failure_details(int kind);
// A web process of the window failed: a window crash report, and a reload where it helps.
void on_process_failed(FileState& files, const std::string& label, int kind);
// Asks the event loop to load the window's page again (in a fresh web process), showing the
// file it showed.
void reload_page(FileState& files, const std::string& label);

// Starts the crash test when VORN_CRASH_TEST holds text: 6 s later, "panic", "fault" or "hang".
void start_crash_test();
void crash_test(const std::string& value);

fw::Reply cmd_page_alive(fw::Call& call, HostState& state);

}  // namespace vorn
