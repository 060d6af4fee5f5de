#include "host/page_watchdog.h"

#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "commands/arguments.h"
#include "host/host_state.h"
#include "commands/file_state.h"
#include "commands/text.h"
#include "framework/app.h"
#include "host/crash_reports.h"
#include "platform/env.h"
#include "platform/threads.h"

namespace vorn {

namespace fs = std::filesystem;
using namespace std::chrono;

// ---- heartbeats and the watchdog ---------------------------------------------------------

fw::Reply cmd_page_alive(fw::Call& call, HostState& state) {
  bool hidden = arg_bool(call, "hidden");
  HeartbeatTable& table = state.heartbeats;
  std::lock_guard lock(table.mu);
  if (!table.beats) table.beats.emplace();
  (*table.beats)[call.window.label] = Heartbeat{steady_clock::now(), hidden};
  return fw::Reply::null();
}

std::string hang_details(long long silent_seconds, bool reloaded) {
  return "The window's page did not answer for " + std::to_string(silent_seconds) +
         " seconds while it was on screen.\nRestarted: " + (reloaded ? hang_restarted_yes : hang_restarted_no);
}

std::optional<int> count_recent_hangs(const std::string& dir, system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().find(hang_marker) == std::string::npos) continue;
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    auto age = now - file_clock::to_sys(written);
    if (age >= system_clock::duration::zero() && age < hang_memory) ++count;
  }
  return count;
}

void watchdog_turn(HeartbeatTable& table, const WatchdogWorld& world) {
  SteadyTime start = world.now();
  world.sleep(watchdog_period);
  SteadyTime now = world.now();

  struct Silent {
    std::string label;
    long long seconds;
  };
  std::vector<Silent> silent;
  {
    std::lock_guard lock(table.mu);
    if (!table.beats) return;
    auto& beats = *table.beats;
    // A cycle this long means the machine slept or the process stood still: the pages had no
    // chance to run, so nothing is judged and every clock starts again.
    if (now - start > sleep_gap) {
      for (auto& [_, beat] : beats) beat.last = now;
      return;
    }
    std::erase_if(beats, [&](const auto& entry) { return !world.window_exists(entry.first); });
    for (auto& [label, beat] : beats) {
      if (beat.hidden || now - beat.last <= silence_limit) continue;
      silent.push_back({label, duration_cast<seconds>(now - beat.last).count()});
      beat.last = now;  // judged again only after another full silence
    }
  }
  for (const Silent& page : silent) {
    // The hang reports are the history: counted before this one is written, so the first
    // three within 30 minutes are reloaded and the fourth is not.
    auto recent = world.recent_hangs();
    bool reload = !recent || *recent < hang_reload_limit;
    world.write_hang_report(hang_details(page.seconds, reload));
    if (reload && world.window_exists(page.label)) world.reload(page.label);
  }
}

void watchdog(HeartbeatTable& table, WatchdogWorld world) {
  for (;;) watchdog_turn(table, world);
}

WatchdogWorld real_watchdog_world(FileState& files) {
  WatchdogWorld w;
  w.now = [] { return steady_clock::now(); };
  w.sleep = [](steady_clock::duration d) { std::this_thread::sleep_for(d); };
  w.window_exists = [](const std::string& label) { return fw::window_exists(label); };
  w.reload = [&files](const std::string& label) { reload_page(files, label); };
  w.recent_hangs = []() -> std::optional<int> {
    auto dir = crash_dir();
    if (!dir) return std::nullopt;
    return count_recent_hangs(*dir, system_clock::now());
  };
  w.write_hang_report = [](std::string_view details) { write_crash_report("window", "hang", hang_what, details); };
  return w;
}

void start_watchdog(HeartbeatTable& table, FileState& files) {
  platform::spawn_detached("vorn-watchdog", [&table, &files] { watchdog(table, real_watchdog_world(files)); });
}

// ---- failed web processes ----------------------------------------------------------------

ProcessFailure process_failure(int kind) {
  switch (kind) {
    case 0: return {"WebView2's browser process ended.", false};
    case 1: return {"The page's render process ended.", true};
    case 2: return {"The page's render process stopped answering.", true};
    case 3: return {"A frame's render process ended.", false};
    case 6: return {"WebView2's graphics process ended.", false};
    default: return {"One of WebView2's processes ended.", false};
  }
}

std::string failure_details(int kind) {
  return std::string(process_failure(kind).message) + "\nWebView2 process failed kind: " + std::to_string(kind);
}

void on_process_failed(FileState& files, const std::string& label, int kind) {
  write_crash_report("window", "crash", failed_what, failure_details(kind));
  // These reloads are neither counted nor limited.
  if (process_failure(kind).reload) reload_page(files, label);
}

// A page that froze keeps its web process busy, and that process would have to serve an
// ordinary reload itself: the page is loaded again in a fresh one. The new page asks for its
// file as a new window does, and is given the one the old page showed.
void reload_page(FileState& files, const std::string& label) {
  relaunch_shown(files, label);
  fw::reload(label);
}

// ---- the crash test ----------------------------------------------------------------------

void crash_test(const std::string& value) {
  if (value == "panic") panic(crash_test_panic);
  if (value == "fault") {
    // Through a volatile value, so that the compiler cannot see the null and make it a trap.
    volatile std::uintptr_t zero = 0;
    *reinterpret_cast<volatile int*>(zero) = 1;
  }
  if (value == "hang" && fw::window_exists("main")) fw::eval_script("main", hang_script);
}

void start_crash_test() {
  auto value = platform::env_value("VORN_CRASH_TEST");
  if (!value || utf8_lossy(*value) != *value) return;
  platform::spawn_detached("", [value = *value] {
    std::this_thread::sleep_for(crash_test_delay);
    crash_test(value);
  });
}

}  // namespace vorn
