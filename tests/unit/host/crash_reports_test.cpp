// Crash reports: their moments, names and contents, the folder's retention, the notice, and
// the panic and fault roads that write them when the process ends.
#include "host/crash_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "framework/task_pool.h"
#include "platform/threads.h"
#include "unit/support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using TempFolder = testing_support::TempDir;

TEST(CrashMoment, DaysToCivilMatchesAWalkThroughTheCalendar) {
  auto days_in = [](std::int64_t y, unsigned m) -> unsigned {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
  };
  std::int64_t y = 1970;
  unsigned m = 1, d = 1;
  for (std::int64_t day = 0; day < 200'000; ++day) {  // past the year 2500
    CivilDate c = civil_from_days(day);
    ASSERT_EQ(c.year, y) << day;
    ASSERT_EQ(c.month, m) << day;
    ASSERT_EQ(c.day, d) << day;
    if (++d > days_in(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
}

TEST(CrashMoment, MomentsAndStamps) {
  struct Case {
    std::int64_t seconds;
    const char* moment;
    const char* stamp;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "19700101-000000"},
      {-1, "1970-01-01T00:00:00Z", "19700101-000000"},  // a clock set before 1970
      {-86'400'000, "1970-01-01T00:00:00Z", "19700101-000000"},
      {951'782'400, "2000-02-29T00:00:00Z", "20000229-000000"},
      {1'709'251'199, "2024-02-29T23:59:59Z", "20240229-235959"},
      {4'102'444'800, "2100-01-01T00:00:00Z", "21000101-000000"},
      {253'402'300'799, "9999-12-31T23:59:59Z", "99991231-235959"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crash_moment(c.seconds), c.moment) << c.seconds;
    EXPECT_EQ(crash_stamp(crash_moment(c.seconds)), c.stamp) << c.seconds;
  }
  EXPECT_EQ(crash_stamp("1999-01-01"), "00000000-000000");  // fewer than 14 digits
}

TEST(CrashReport, SameSecondTakesTheNextNumberAndNeverOverwrites) {
  TempFolder dir;
  const std::int64_t t = 1'700'000'000;  // 2023-11-14T22:13:20Z
  auto first = write_crash_report_in(dir.path(), t, "app", "crash", "what one", "details one");
  auto second = write_crash_report_in(dir.path(), t, "app", "crash", "what two", "details two");
  auto third = write_crash_report_in(dir.path(), t, "app", "crash", "what three", "details three");
  auto other = write_crash_report_in(dir.path(), t, "window", "hang", "what four", "details four");
  ASSERT_TRUE(first && second && third && other);
  EXPECT_EQ(*first, dir / "20231114-221320-app-crash.txt");
  EXPECT_EQ(*second, dir / "20231114-221320-app-crash-2.txt");
  EXPECT_EQ(*third, dir / "20231114-221320-app-crash-3.txt");
  EXPECT_EQ(*other, dir / "20231114-221320-window-hang.txt");
  EXPECT_EQ(read_text(*first),
            "Vorn Viewer 2.9.0 (linux x86_64)\nWhat: what one\nWhen: 2023-11-14T22:13:20Z (UTC)\n\ndetails one\n");
  EXPECT_EQ(read_text(*third),
            "Vorn Viewer 2.9.0 (linux x86_64)\nWhat: what three\nWhen: 2023-11-14T22:13:20Z (UTC)\n\ndetails three\n");
}

TEST(CrashReport, MakesTheFolderAndFailsQuietlyWhereItCannotWrite) {
  TempFolder dir;
  auto nested = write_crash_report_in(dir / "a/b/crashes", 0, "app", "crash", "w", "d");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, dir / "a/b/crashes/19700101-000000-app-crash.txt");
  // Reports name the user's files: the folders made and the report are the user's alone.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  for (const char* made : {"a", "a/b", "a/b/crashes"}) EXPECT_EQ(mode(dir / made), 0700u) << made;
  EXPECT_EQ(mode(*nested), 0600u);
  dir.write("blocker", "a file where the folder should be");
  EXPECT_FALSE(write_crash_report_in(dir / "blocker/crashes", 0, "app", "crash", "w", "d"));
}

TEST(CrashReport, RetentionKeepsTheTwentyGreatestTextFiles) {
  TempFolder dir;
  dir.write("notes.txt", "placed by hand");      // sorts after every stamped name
  dir.write("keep.log", "not a text report");    // not .txt: never counted or removed
  dir.write(".txt", "no extension at all");      // a leading dot begins no extension
  for (int i = 0; i < 10; ++i) dir.write("20200101-00000" + std::to_string(i) + "-app-crash.seen.txt", "seen");
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(write_crash_report_in(dir.path(), 1'600'000'000 + i, "window", "crash", "w", "d"));

  auto names = dir.names();
  std::vector<std::string> txt;
  for (const auto& n : names)
    if (n.ends_with(".txt") && n != ".txt") txt.push_back(n);
  ASSERT_EQ(txt.size(), 20u);
  // 25 text files: the 5 smallest names (the oldest seen reports) went.
  EXPECT_EQ(txt.front(), "20200101-000005-app-crash.seen.txt");
  EXPECT_EQ(txt.back(), "notes.txt");
  EXPECT_NE(std::find(names.begin(), names.end(), "keep.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), ".txt"), names.end());
}

TEST(CrashReport, TextsOfPanicsAndFaults) {
  EXPECT_EQ(panic_text({"", "host/x.cpp", 12}, "main", "   0: f (m+0x1)\n"),
            "Error: \nWhere: host/x.cpp:12\nThread: main\n\nBacktrace:\n   0: f (m+0x1)\n");
  EXPECT_EQ(exception_text(0xC0000005, "vorn-viewer", 0x1A2B3, "vorn-watchdog"),
            "Exception: 0xC0000005\nAddress: vorn-viewer+0x1A2B3\nThread: vorn-watchdog");
  EXPECT_EQ(exception_text(0x1D, "?", 0xDEADBEEF, "unnamed"),
            "Exception: 0x0000001D\nAddress: ?+0xDEADBEEF\nThread: unnamed");
}

// ---- the notice --------------------------------------------------------------------------

TEST(CrashNotice, TitleAndTextFollowTheUnseenReports) {
  struct Case {
    std::vector<std::string> files;
    const char* title;
    const char* text;
  };
  const char* const hang_title = "Vorn Viewer stopped responding";
  const char* const hang_text = "Its window stopped answering and was loaded again.";
  const char* const closed_title = "Vorn Viewer closed unexpectedly";
  const char* const window_text = "Its window closed because of an error.";
  const char* const app_text = "It stopped because of an error.";
  const Case cases[] = {
      {{"20240101-000000-window-hang.txt"}, hang_title, hang_text},
      {{"20240101-000000-window-hang.txt", "20240101-000000-window-hang-2.txt"}, hang_title, hang_text},
      {{"20240101-000000-window-hang.txt", "20240101-000001-window-crash.txt"}, closed_title, window_text},
      {{"20240101-000000-window-hang.txt", "20240101-000001-window-crash.txt", "20240101-000002-app-crash.txt"},
       closed_title, app_text},
      {{"20240101-000002-app-hang.txt"}, hang_title, hang_text},
      {{"20240101-000002-app-crash-7.txt"}, closed_title, app_text},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    for (const auto& f : c.files) dir.write(f, "report");
    dir.write("20230101-000000-app-crash.seen.txt", "told before");
    auto notice = take_crash_notice(dir.path());
    ASSERT_TRUE(notice) << c.files.front();
    EXPECT_EQ(notice->title, c.title);
    EXPECT_EQ(notice->text, std::string(c.text) +
                                " If it keeps happening, contact support: the details are in Vorn Viewer's Logs "
                                "folder, under crashes.");
    EXPECT_EQ(notice->count, c.files.size());
    for (const auto& f : c.files) {
      std::string seen = f.substr(0, f.size() - 4) + ".seen.txt";
      EXPECT_TRUE(fs::exists(dir / seen)) << seen;
      EXPECT_FALSE(fs::exists(dir / f)) << f;
    }
    // Told once: the next call has nothing to say.
    EXPECT_FALSE(take_crash_notice(dir.path()));
  }
}

TEST(CrashNotice, NamesThatAreNotReportsAreLeftAlone) {
  TempFolder dir;
  dir.write("readme.txt", "no hyphen");
  dir.write("a-b-c.txt", "three pieces");
  dir.write("20240101-000000-app-crash.log", "not text");
  EXPECT_FALSE(take_crash_notice(dir.path()));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"20240101-000000-app-crash.log", "a-b-c.txt", "readme.txt"}));
  EXPECT_FALSE(take_crash_notice(dir / "missing"));

  auto r = unseen_report("/x/20240101-000000-window-crash-12.txt", "20240101-000000-window-crash-12.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "window");
  EXPECT_EQ(r->kind, "crash");
  EXPECT_FALSE(unseen_report("/x/a.seen.txt", "20240101-000000-window-crash.seen.txt"));
}

// ---- the roads that end the process ------------------------------------------------------

// Runs in the death test's child: the crash folder is the test's, the hooks are installed as
// start-up installs them.
void prepare_child(const std::string& local_app_data) {
  setenv("LOCALAPPDATA", local_app_data.c_str(), 1);
  if (!fix_crash_dir()) std::abort();
  install_panic_hook();
  install_exception_filter();
}

std::vector<std::string> reports_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

std::string details_of(const std::string& report) {
  auto gap = report.find("\n\n");
  return gap == std::string::npos ? "" : report.substr(gap + 2);
}

TEST(CrashDeath, PanicsWriteOneAppReport) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string error_where;  // the details' beginning
    std::string thread;
    const char* printed;      // what the default hook still prints, after the report
  };
  const std::string here = "tests/unit/host/crash_reports_test.cpp:";
  const Case cases[] = {
      {"main thread", [] { panic("it broke"); }, "Error: it broke\nWhere: " + here, "main",
       "thread 'main' panicked at tests/unit/host/crash_reports_test.cpp:[0-9]+:\nit broke"},
      {"named thread",
       [] {
         platform::spawn_detached("vorn-tester", [] { panic("named"); });
         std::this_thread::sleep_for(std::chrono::seconds(30));
       },
       "Error: named\nWhere: " + here, "vorn-tester", "thread 'vorn-tester' panicked at"},
      {"uncaught exception",
       [] {
         platform::spawn_detached("", [] { throw std::runtime_error("nobody caught me"); });
         std::this_thread::sleep_for(std::chrono::seconds(30));
       },
       "Error: nobody caught me\nWhere: unknown:0\n", "unnamed", "nobody caught me"},
      {"exception without text", [] { std::thread([] { throw 42; }).join(); }, "Error: \nWhere: unknown:0\n",
       "unnamed", ""},
  };
  for (const Case& c : cases) {
    TempFolder home;
    EXPECT_DEATH(
        {
          prepare_child(home.path());
          c.body();
        },
        c.printed)
        << c.name;
    auto reports = reports_in(home / "Vorn Viewer/Logs/crashes");
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_TRUE(reports[0].ends_with("-app-crash.txt")) << reports[0];
    std::string text = read_text(reports[0]);
    EXPECT_TRUE(text.starts_with("Vorn Viewer 2.9.0 (linux x86_64)\nWhat: Vorn Viewer stopped with an internal "
                                 "error\nWhen: "))
        << text;
    EXPECT_TRUE(details_of(text).starts_with(c.error_where)) << c.name << "\n" << text;
    EXPECT_NE(text.find("\nThread: " + c.thread + "\n\nBacktrace:\n"), std::string::npos) << text;
  }
}

TEST(CrashDeath, FaultsWriteTheCodeTheModuleAndTheThread) {
  struct Case {
    const char* name;
    void (*fault)();
    const char* code_line;
  };
  const Case cases[] = {
      {"access violation",
       [] {
         volatile std::uintptr_t zero = 0;
         *reinterpret_cast<volatile int*>(zero) = 1;
       },
       "Exception: 0xC0000005\n"},
      {"integer divide",
       [] {
         volatile int zero = 0;
         volatile int r = 7 / zero;
         (void)r;
       },
       "Exception: 0xC0000094\n"},
      {"illegal instruction", [] { __builtin_trap(); }, "Exception: 0xC000001D\n"},
  };
  for (const Case& c : cases) {
    TempFolder home;
    EXPECT_DEATH(
        {
          prepare_child(home.path());
          c.fault();
        },
        "")
        << c.name;
    auto reports = reports_in(home / "Vorn Viewer/Logs/crashes");
    ASSERT_EQ(reports.size(), 1u) << c.name;
    std::string text = read_text(reports[0]);
    EXPECT_TRUE(text.starts_with("Vorn Viewer 2.9.0 (linux x86_64)\nWhat: Vorn Viewer stopped with an error Windows "
                                 "reported\nWhen: "))
        << text;
    std::string details = details_of(text);
    EXPECT_TRUE(details.starts_with(c.code_line)) << details;
    // The faulting instruction lies in this test program: its file name, "+0x", upper-case hex.
    std::size_t at = details.find("\nAddress: unit_tests+0x");
    ASSERT_NE(at, std::string::npos) << details;
    std::string offset = details.substr(at + 23, details.find('\n', at + 1) - at - 23);
    EXPECT_EQ(offset.find_first_not_of("0123456789ABCDEF"), std::string::npos) << offset;
    EXPECT_TRUE(details.ends_with("\nThread: main\n")) << details;
  }
}

// Goes deeper until the stack runs out (the test that calls it never stops it).
__attribute__((noinline)) int deeper(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  if (n < 0) return 0;
  return deeper(n + 1) + frame[0];
}

TEST(CrashDeath, AbortsAndOverflowsOfAnyThreadWriteOneReport) {
  // Each child starts afresh: a forked child would not have the pools' threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*body)();
    const char* code_line;
    const char* module;
    const char* thread;
  };
  const Case cases[] = {
      {"a library's abort", [] { std::abort(); }, "Exception: 0xC0000409\n", "libc.so.6", "main"},
      {"a stack overflow on a blocking-pool thread",
       [] {
         fw::run_blocking([] { deeper(1); });
         std::this_thread::sleep_for(std::chrono::seconds(60));
       },
       "Exception: 0xC00000FD\n", "unit_tests", "vorn-blocking"},
      {"a stack overflow on a worker thread",
       [] {
         fw::run_task([] { deeper(1); });
         std::this_thread::sleep_for(std::chrono::seconds(60));
       },
       "Exception: 0xC00000FD\n", "unit_tests", "vorn-worker"},
  };
  // The child is a new run of this program: it finds the folder by its parent's process id,
  // and only the child makes it (by writing its report).
  auto home_of = [](pid_t parent) {
    return (fs::temp_directory_path() / ("vorn-death-" + std::to_string(parent))).string();
  };
  for (const Case& c : cases) {
    const std::string home = home_of(getpid());
    EXPECT_DEATH(
        {
          prepare_child(home_of(getppid()));
          c.body();
        },
        "")
        << c.name;
    auto reports = reports_in(home + "/Vorn Viewer/Logs/crashes");
    std::string text = reports.size() == 1 ? read_text(reports[0]) : "";
    std::error_code ec;
    fs::remove_all(home, ec);
    // No ASSERT here: the child runs this loop too, and must go on to its own case.
    EXPECT_EQ(reports.size(), 1u) << c.name;
    if (reports.size() != 1) continue;
    std::string details = details_of(text);
    EXPECT_TRUE(details.starts_with(c.code_line)) << c.name << "\n" << details;
    EXPECT_NE(details.find(std::string("\nAddress: ") + c.module + "+0x"), std::string::npos) << details;
    EXPECT_TRUE(details.ends_with(std::string("\nThread: ") + c.thread + "\n")) << details;
  }
}

TEST(CrashDeath, AFaultAfterAPanicWritesNoSecondReport) {
  TempFolder home;
  EXPECT_DEATH(
      {
        prepare_child(home.path());
        // The hook that runs after ours faults: the panic's report stays the only one.
        PanicHook ours = take_panic_hook();
        set_panic_hook([ours](const PanicInfo& info) {
          ours(info);
          volatile std::uintptr_t zero = 0;
          *reinterpret_cast<volatile int*>(zero) = 1;
        });
        panic("first");
      },
      "");
  auto reports = reports_in(home / "Vorn Viewer/Logs/crashes");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(read_text(reports[0]).find("Error: first\n"), std::string::npos);
}

TEST(CrashFolder, NoFolderMeansNoReport) {
  TempFolder home;
  EXPECT_EXIT(
      {
        for (const char* v : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) unsetenv(v);
        bool fixed = fix_crash_dir();
        bool wrote = write_crash_report("app", "crash", "w", "d").has_value();
        std::exit(!fixed && !crash_dir() && !wrote ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn
