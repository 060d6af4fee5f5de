// File watching: which changes count, how bursts are thinned (on a fake clock), and real
// watches of real folders through the command.
#include "commands/file_watching.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/file_reading.h"
#include "unit/support.h"

namespace vorn {
namespace {

using namespace testing_support;
using Kind = platform::FolderChange::Kind;
using namespace std::chrono_literals;

platform::FolderChange change(Kind kind, const std::string& name) {
  platform::FolderChange c;
  c.kind = kind;
  c.paths = {"/watched/" + name};
  return c;
}

TEST(FileWatching, WhichChangesCount) {
  struct Case {
    platform::FolderChange change;
    bool counts;
  };
  platform::FolderChange lost;
  lost.error = true;
  const Case cases[] = {
      {change(Kind::create, "doc.txt"), true},
      {change(Kind::modify, "doc.txt"), true},
      {change(Kind::rename, "doc.txt"), true},  // either half of a rename
      {change(Kind::remove, "doc.txt"), false},
      {change(Kind::other, "doc.txt"), false},
      {change(Kind::modify, "Doc.txt"), false},  // byte for byte
      {change(Kind::modify, "doc.txt~"), false},
      {change(Kind::modify, ".doc.txt.swp"), false},
      {lost, false},
  };
  for (const auto& c : cases) EXPECT_EQ(change_counts(c.change, "doc.txt"), c.counts) << c.change.paths.at(0);
}

// Changes at given milliseconds on a fake clock; the loop's emissions are recorded.
struct ScriptedSource {
  struct Item {
    std::int64_t at_ms;
    platform::FolderChange change;
  };
  std::deque<Item> items;
  std::int64_t now = 0;
  std::vector<std::int64_t> emitted_ms;

  WatchSource source() {
    return {[this]() -> std::optional<platform::FolderChange> {
              if (items.empty()) return std::nullopt;
              now = items.front().at_ms * 1'000'000;
              platform::FolderChange next = items.front().change;
              items.pop_front();
              return next;
            },
            [this] { return now; }};
  }
  void run(std::function<bool()> emit = nullptr) {
    WatchSource s = source();
    watch_loop(s, "doc.txt", [&] {
      emitted_ms.push_back(now / 1'000'000);
      return emit ? emit() : true;
    });
  }
};

TEST(FileWatching, ChangesWithinTheQuietTimeAreDropped) {
  struct Case {
    std::vector<std::pair<std::int64_t, platform::FolderChange>> changes;
    std::vector<std::int64_t> emitted;
  };
  auto mod = [](std::int64_t ms) { return std::pair(ms, change(Kind::modify, "doc.txt")); };
  const Case cases[] = {
      {{mod(0)}, {0}},
      // Two changes 100 ms apart: one event, and none later on the second's account.
      {{mod(0), mod(100)}, {0}},
      // A third change 200 ms after the first is an event of its own.
      {{mod(0), mod(100), mod(200)}, {0, 200}},
      {{mod(0), mod(149), mod(150)}, {0, 150}},
      {{mod(0), mod(10), mod(20), mod(30), mod(140)}, {0}},
      {{mod(0), mod(300)}, {0, 300}},
      // Quiet time runs from the last event, not from the last change.
      {{mod(0), mod(100), mod(160), mod(300)}, {0, 160}},
      // An editor's save: a temporary name, then a rename onto the file.
      {{{0, change(Kind::create, ".doc.txt.tmp")},
        {1, change(Kind::modify, ".doc.txt.tmp")},
        {2, change(Kind::rename, ".doc.txt.tmp")},
        {2, change(Kind::rename, "doc.txt")}},
       {2}},
      // Removals, other files and lost changes count for nothing.
      {{mod(0), {200, change(Kind::remove, "doc.txt")}}, {0}},
      {{{0, change(Kind::modify, "other.txt")}, mod(50)}, {50}},
      {{mod(0), mod(100), {200, change(Kind::modify, "other.txt")}}, {0}},
  };
  for (const auto& c : cases) {
    ScriptedSource s;
    for (const auto& [ms, ch] : c.changes) s.items.push_back({ms, ch});
    s.run();
    EXPECT_EQ(s.emitted_ms, c.emitted) << "case with " << c.changes.size() << " changes, first at " << c.changes[0].first;
  }
}

TEST(FileWatching, LoopEndsWhenAnEmissionFails) {
  ScriptedSource s;
  for (std::int64_t ms : {0, 500, 1000}) s.items.push_back({ms, change(Kind::modify, "doc.txt")});
  s.run([] { return false; });
  EXPECT_EQ(s.emitted_ms, std::vector<std::int64_t>{0});
  EXPECT_EQ(s.items.size(), 2u);
}

// Real changes of a real folder, as the watcher reports them, and which of them concern the
// file. After each step a marker file is written: the watcher reports a folder's changes in
// order, so once the marker's change is in, every change of the step is in before it.
TEST(FileWatching, WhichRealChangesConcernTheFile) {
  TempDir dir;
  const std::string docs = dir.mkdir("docs");
  dir.mkdir("docs/sub");
  for (const char* f : {"docs/a.txt", "docs/b.txt", "docs/sub/a.txt"}) dir.write(f, "start");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::FolderChange> seen;
  std::string error;
  auto watcher = platform::FolderWatcher::create(
      [&](const platform::FolderChange& c) {
        std::lock_guard lock(mu);
        seen.push_back(c);
        cv.notify_all();
      },
      &error);
  ASSERT_TRUE(watcher && watcher->watch(docs, &error)) << error;

  struct Case {
    const char* what;
    std::function<void()> step;
    bool concerns;
  };
  const Case cases[] = {
      {"another file written", [&] { write_text(dir.path("docs/b.txt"), "x"); }, false},
      {"the same name in a subfolder written", [&] { write_text(dir.path("docs/sub/a.txt"), "x"); }, false},
      {"the file removed", [&] { unlink(dir.path("docs/a.txt").c_str()); }, false},
      {"the file made again", [&] { write_text(dir.path("docs/a.txt"), "back"); }, true},
      {"the file written in place", [&] { write_text(dir.path("docs/a.txt"), "edited"); }, true},
      {"an editor's save: another file renamed onto it",
       [&] {
         write_text(dir.path("docs/.a.txt.tmp"), "saved");
         rename(dir.path("docs/.a.txt.tmp").c_str(), dir.path("docs/a.txt").c_str());
       },
       true},
  };
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t from;
    {
      std::lock_guard lock(mu);
      from = seen.size();
    }
    c.step();
    const std::string marker = docs + "/marker-" + std::to_string(++step);
    write_text(marker, "");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] {
      return std::any_of(seen.begin() + from, seen.end(), [&](const auto& ch) { return ch.paths.at(0) == marker; });
    }));
    EXPECT_EQ(std::any_of(seen.begin() + from, seen.end(), [](const auto& ch) { return change_counts(ch, "a.txt"); }),
              c.concerns);
  }
}

// Watches through the command. Every change the tests make here is one change of the file, so
// that each window watching it hears exactly one event, and the next step waits for it and for
// the quiet time after it.
class WatchFile : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    std::filesystem::create_directories(path("docs/sub"));
    std::filesystem::create_directories(path("other"));
    for (const char* f : {"docs/a.txt", "docs/b.txt", "docs/sub/a.txt", "other/c.txt"}) {
      write_text(path(f), "start");
      allow_path(st.files.allowed, path(f));
    }
    st.files.watchers.emit = [this](const std::string& event, const fw::Json& payload) {
      if (event == "file:changed" && payload.is_null()) {
        std::lock_guard lock(mu);
        emitters.push_back(gettid());
        last_event = std::chrono::steady_clock::now();
        cv.notify_all();
      }
      return true;
    };
  }
  std::string watch(const std::string& label, const std::string& file) {
    fw::Call call = json_call({{"path", path(file)}});
    call.window.label = label;
    return answer_text(run_call("watch_file", std::move(call), st));
  }
  // An editor's save: a new file renamed onto the name.
  void save(const std::string& file) {
    const std::string tmp = path(file) + ".vorn-test.tmp";
    write_text(tmp, "saved");
    ASSERT_EQ(rename(tmp.c_str(), path(file).c_str()), 0);
  }
  // Waits until `n` events have come since the test began, and then until the quiet time after
  // the last of them is over: a change within it would be dropped for good.
  bool events_came(std::size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return emitters.size() >= n; })) return false;
    const auto quiet = last_event + std::chrono::nanoseconds(thinning_ns);
    cv.wait_until(lock, quiet, [&] { return std::chrono::steady_clock::now() >= quiet; });
    return true;
  }
  pid_t emitter(std::size_t i) {
    std::lock_guard lock(mu);
    return emitters.at(i);
  }
  // A watch let go of ends its thread.
  static bool thread_ends(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return testing_support::wait_until([&] { return !exists(task); }, 60s);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> emitters;  // the thread of each event, in order
  std::chrono::steady_clock::time_point last_event;
};

TEST_F(WatchFile, RefusesWhatCannotBeWatched) {
  EXPECT_EQ(watch("main", "docs/never-opened.txt"), "error: That file was not opened by you.");
  fw::Call call = json_call({{"path", "/"}});
  EXPECT_EQ(answer_text(run_call("watch_file", std::move(call), st)), "error: That file was not opened by you.");
  EXPECT_TRUE(st.files.watchers.by_label.empty());
}

TEST_F(WatchFile, ReportsEveryWayTheFileIsWritten) {
  ASSERT_EQ(watch("main", "docs/a.txt"), "null");
  {  // In place: one write into the open file.
    int fd = ::open(path("docs/a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "edited", 6), 6);
    ::close(fd);
  }
  EXPECT_TRUE(events_came(1));
  save("docs/a.txt");
  EXPECT_TRUE(events_came(2));
  // Removed, then made again, empty.
  ASSERT_EQ(unlink(path("docs/a.txt").c_str()), 0);
  ::close(::open(path("docs/a.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(events_came(3));
}

TEST_F(WatchFile, ANewWatchReplacesTheWindowsOldOne) {
  ASSERT_EQ(watch("main", "docs/a.txt"), "null");
  ASSERT_EQ(watch("second", "docs/a.txt"), "null");  // another window, the same folder
  save("docs/a.txt");
  ASSERT_TRUE(events_came(2));  // one for each window
  ASSERT_NE(emitter(0), emitter(1));

  // "second" still hears a.txt although "main" let go of the folder they shared; main's old
  // watch is gone.
  ASSERT_EQ(watch("main", "other/c.txt"), "null");
  EXPECT_EQ(st.files.watchers.by_label.size(), 2u);
  save("docs/a.txt");
  ASSERT_TRUE(events_came(3));
  const pid_t second = emitter(2);
  EXPECT_TRUE(thread_ends(emitter(0) == second ? emitter(1) : emitter(0)));
  save("other/c.txt");
  EXPECT_TRUE(events_came(4));

  // Once "second" watches b.txt, a.txt is nobody's concern: the last watch that heard it ends.
  ASSERT_EQ(watch("second", "docs/b.txt"), "null");
  EXPECT_TRUE(thread_ends(second));
  save("docs/b.txt");
  EXPECT_TRUE(events_came(5));
}

}  // namespace
}  // namespace vorn
