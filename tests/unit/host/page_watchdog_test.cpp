// The watchdog's rules under a clock of the test's own, its history kept in real hang reports,
// the heartbeat command, and what each kind of failed web process means.
#include "host/page_watchdog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "host/host_state.h"
#include "host/crash_reports.h"
#include "unit/support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using TempFolder = testing_support::TempDir;

// A world whose time moves only when the watchdog sleeps. Hang reports go to a real folder
// and are counted there, as the real watchdog counts them.
struct FakeWorld {
  TempFolder crashes;
  SteadyTime now = SteadyTime{} + hours(1000);
  steady_clock::duration next_sleep_extra{0};  // added to one sleep: the machine slept
  std::set<std::string> open{"main"};
  std::vector<std::string> reloads;
  std::vector<std::string> reports;

  WatchdogWorld world() {
    WatchdogWorld w;
    w.now = [this] { return now; };
    w.sleep = [this](steady_clock::duration d) {
      now += d + next_sleep_extra;
      next_sleep_extra = {};
    };
    w.window_exists = [this](const std::string& label) { return open.count(label) > 0; };
    w.reload = [this](const std::string& label) { reloads.push_back(label); };
    w.recent_hangs = [this] { return count_recent_hangs(crashes.path(), system_clock::now()); };
    w.write_hang_report = [this](std::string_view details) {
      reports.emplace_back(details);
      write_report(crashes.path(), "window", "hang", "the window stopped responding", details);
    };
    return w;
  }
  static void write_report(const std::string& dir, const char* source, const char* kind, const char* what,
                                 std::string_view details) {
    auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(write_crash_report_in(dir, s, source, kind, what, details));
  }
};

void beat(HeartbeatTable& table, const std::string& label, SteadyTime at, bool hidden) {
  std::lock_guard lock(table.mu);
  if (!table.beats) table.beats.emplace();
  (*table.beats)[label] = Heartbeat{at, hidden};
}

// Runs cycles until the clock has moved `span`.
void run_for(HeartbeatTable& table, FakeWorld& fake, steady_clock::duration span) {
  WatchdogWorld w = fake.world();
  SteadyTime end = fake.now + span;
  while (fake.now < end) watchdog_turn(table, w);
}

TEST(Watchdog, NothingIsJudgedBeforeTheFirstHeartbeat) {
  HeartbeatTable table;
  FakeWorld fake;
  run_for(table, fake, minutes(10));
  EXPECT_TRUE(fake.reports.empty());
  EXPECT_FALSE(table.beats);
}

TEST(Watchdog, ASilentVisiblePageIsReportedAfterNinetySecondsAndReloaded) {
  HeartbeatTable table;
  FakeWorld fake;
  beat(table, "main", fake.now, false);
  run_for(table, fake, seconds(90));
  EXPECT_TRUE(fake.reports.empty()) << "exactly 90 s is not more than 90 s";
  run_for(table, fake, seconds(5));
  ASSERT_EQ(fake.reports.size(), 1u);
  EXPECT_EQ(fake.reports[0],
            "The window's page did not answer for 95 seconds while it was on screen.\nRestarted: yes, the page was "
            "loaded again");
  EXPECT_EQ(fake.reloads, std::vector<std::string>{"main"});
  // Judged again only after another full silence.
  run_for(table, fake, seconds(90));
  EXPECT_EQ(fake.reports.size(), 1u);
  run_for(table, fake, seconds(5));
  EXPECT_EQ(fake.reports.size(), 2u);
  auto names = fake.crashes.names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with("-window-hang.txt") || names[0].ends_with("-window-hang-2.txt")) << names[0];
}

TEST(Watchdog, RegularHeartbeatsAreNeverReported) {
  HeartbeatTable table;
  FakeWorld fake;
  for (int i = 0; i < 20; ++i) {
    beat(table, "main", fake.now, false);
    run_for(table, fake, seconds(85));
  }
  EXPECT_TRUE(fake.reports.empty());
}

TEST(Watchdog, AHiddenPageIsNeverJudgedUntilItIsVisibleAgain) {
  HeartbeatTable table;
  FakeWorld fake;
  beat(table, "main", fake.now, true);
  run_for(table, fake, minutes(30));
  EXPECT_TRUE(fake.reports.empty());
  beat(table, "main", fake.now, false);
  run_for(table, fake, seconds(95));
  EXPECT_EQ(fake.reports.size(), 1u);
}

TEST(Watchdog, ALongSleepOfTheMachineRenewsEveryPage) {
  HeartbeatTable table;
  FakeWorld fake;
  fake.open.insert("vorn-2");
  beat(table, "main", fake.now, false);
  beat(table, "vorn-2", fake.now, true);
  run_for(table, fake, seconds(60));
  fake.next_sleep_extra = minutes(10);  // this cycle takes 10 min 5 s
  run_for(table, fake, seconds(5));
  EXPECT_TRUE(fake.reports.empty());
  // The clocks started again at the wake-up: a full silence is needed from there.
  run_for(table, fake, seconds(90));
  EXPECT_TRUE(fake.reports.empty());
  run_for(table, fake, seconds(5));
  EXPECT_EQ(fake.reports.size(), 1u);
  // The hidden page was renewed too, but stays unjudged.
  EXPECT_EQ(fake.reloads, std::vector<std::string>{"main"});

  // A 20 s cycle still counts as an ordinary one.
  HeartbeatTable edge;
  FakeWorld other;
  beat(edge, "main", other.now, false);
  run_for(edge, other, seconds(75));
  other.next_sleep_extra = seconds(15);
  run_for(edge, other, seconds(5));
  EXPECT_EQ(other.reports.size(), 1u);
}

TEST(Watchdog, TheFourthHangInThirtyMinutesIsNotReloaded) {
  HeartbeatTable table;
  FakeWorld fake;
  beat(table, "main", fake.now, false);
  run_for(table, fake, seconds(95) * 4);
  ASSERT_EQ(fake.reports.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fake.reports[i].ends_with("Restarted: yes, the page was loaded again"));
  EXPECT_TRUE(fake.reports[3].ends_with("Restarted: no: it had been loaded again 3 times in 30 minutes"));
  EXPECT_EQ(fake.reloads.size(), 3u);
  // Reports that said "no" count too.
  run_for(table, fake, seconds(95));
  EXPECT_EQ(fake.reloads.size(), 3u);
}

TEST(Watchdog, OnlyHangReportsYoungerThanThirtyMinutesCount) {
  TempFolder dir;
  auto now = system_clock::now();
  auto place = [&](const std::string& name, system_clock::duration age) {
    std::string p = dir.write(name, "report");
    fs::last_write_time(p, file_clock::from_sys(now - age));
  };
  place("20240101-000000-window-hang.txt", minutes(29));
  place("20240101-000001-window-hang.seen.txt", minutes(10));  // seen ones count
  place("20240101-000002-window-hang-2.txt", seconds(1801));   // too old
  place("20240101-000003-window-hang-3.txt", hours(-1));       // from the future
  place("20240101-000004-window-crash.txt", seconds(1));       // not a hang
  place("20240101-000005-app-hang.txt", seconds(1));           // not a window's
  EXPECT_EQ(count_recent_hangs(dir.path(), now), 2);
  EXPECT_FALSE(count_recent_hangs(dir / "missing", now));

  // Three recent ones from an earlier run: the next hang is reported but not reloaded.
  HeartbeatTable table;
  FakeWorld fake;
  for (int i = 0; i < 3; ++i) {
    std::string p = fake.crashes.write("2024010" + std::to_string(i + 1) + "-000000-window-hang.txt", "old");
    fs::last_write_time(p, file_clock::from_sys(now - minutes(20)));
  }
  beat(table, "main", fake.now, false);
  run_for(table, fake, seconds(95));
  ASSERT_EQ(fake.reports.size(), 1u);
  EXPECT_TRUE(fake.reports[0].ends_with("Restarted: no: it had been loaded again 3 times in 30 minutes"));
  EXPECT_TRUE(fake.reloads.empty());
}

TEST(Watchdog, ClosedWindowsLeaveTheTableAndAreNotReloaded) {
  HeartbeatTable table;
  FakeWorld fake;
  fake.open = {"main", "vorn-2"};
  beat(table, "main", fake.now, false);
  beat(table, "vorn-2", fake.now, false);
  fake.open.erase("vorn-2");
  run_for(table, fake, seconds(5));
  {
    std::lock_guard lock(table.mu);
    EXPECT_EQ(table.beats->count("vorn-2"), 0u);
  }
  run_for(table, fake, seconds(90));
  EXPECT_EQ(fake.reports.size(), 1u);
  EXPECT_EQ(fake.reloads, std::vector<std::string>{"main"});

  // A window that closes between the judgement and the reload: reported, not reloaded.
  HeartbeatTable closing;
  FakeWorld gone;
  beat(closing, "main", gone.now, false);
  WatchdogWorld w = gone.world();
  auto real_report = w.write_hang_report;
  w.write_hang_report = [&](std::string_view details) {
    real_report(details);
    gone.open.clear();
  };
  for (int i = 0; i < 19; ++i) watchdog_turn(closing, w);
  EXPECT_EQ(gone.reports.size(), 1u);
  EXPECT_TRUE(gone.reloads.empty());
}

TEST(Heartbeat, PageAliveRecordsTheCallingWindow) {
  HostState state;
  fw::Call call;
  call.name = "page_alive";
  call.window.label = "vorn-3";
  call.args = {{"hidden", true}};
  auto before = steady_clock::now();
  EXPECT_EQ(cmd_page_alive(call, state).value, nullptr);
  ASSERT_TRUE(state.heartbeats.beats);
  const Heartbeat& b = state.heartbeats.beats->at("vorn-3");
  EXPECT_TRUE(b.hidden);
  EXPECT_GE(b.last, before);
  call.args = {{"hidden", false}};
  cmd_page_alive(call, state);
  EXPECT_FALSE(state.heartbeats.beats->at("vorn-3").hidden);
  EXPECT_EQ(state.heartbeats.beats->size(), 1u);
}

TEST(ProcessFailure, EachKindHasItsMessageAndOnlyRenderFailuresReload) {
  struct Case {
    int kind;
    const char* message;
    bool reload;
  };
  const Case cases[] = {
      {0, "WebView2's browser process ended.", false},
      {1, "The page's render process ended.", true},
      {2, "The page's render process stopped answering.", true},
      {3, "A frame's render process ended.", false},
      {4, "One of WebView2's processes ended.", false},
      {6, "WebView2's graphics process ended.", false},
      {-1, "One of WebView2's processes ended.", false},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(process_failure(c.kind).message, c.message) << c.kind;
    EXPECT_EQ(process_failure(c.kind).reload, c.reload) << c.kind;
    EXPECT_EQ(failure_details(c.kind), std::string(c.message) + "\nWebView2 process failed kind: " + std::to_string(c.kind));
  }
}

}  // namespace
}  // namespace vorn
