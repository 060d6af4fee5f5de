// A page whose web process dies, stops answering for good, or freezes on screen leaves a window
// report and comes back showing its file: the reloaded page asks for the notice, which marks
// the report seen. A page that is only busy for a while is left alone, and so is one busy for a
// while twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The program's web processes.
std::vector<pid_t> web_processes(const Viewer& v) {
  std::istringstream found(sh("pgrep -P " + std::to_string(v.pid()) + " WebKitWebProces").output);
  std::vector<pid_t> pids;
  for (pid_t pid; found >> pid;) pids.push_back(pid);
  return pids;
}

// Waits until the one report in the folder has been marked seen by a page loaded after it;
// its name, or the names found.
std::vector<std::string> wait_for_seen_report(const std::string& crashes, const std::string& ending) {
  std::vector<std::string> names;
  wait_until([&] {
    names = names_in(crashes);
    return names.size() == 1 && names[0].ends_with(ending);
  });
  return names;
}

std::string report_details(const std::string& path) {
  std::string text = read_all(path);
  auto gap = text.find("\n\n");
  return gap == std::string::npos ? text : text.substr(gap + 2);
}

TEST(PageWatchdog, AKilledWebProcessLeavesAWindowReportAndThePageComesBack) {
  Sandbox box;
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  Viewer v(box, {.script = "await log(document.readyState);"});
  ASSERT_EQ(v.wait_done().size(), 2u) << v.stderr_text();
  auto killed = sh("pkill -KILL -P " + std::to_string(v.pid()) + " WebKitWebProces");
  ASSERT_EQ(killed.status, 0) << "no web process to kill";

  // The report is written, the page is loaded again, and the new page marks it seen.
  std::vector<std::string> names;
  bool back = wait_until([&] {
    names = names_in(crashes);
    return names.size() == 1 && names[0].ends_with("-window-crash.seen.txt");
  });
  ASSERT_TRUE(back) << (names.empty() ? "no report" : names[0]) << v.stderr_text();
  EXPECT_EQ(read_all(crashes + "/" + names[0]).substr(read_all(crashes + "/" + names[0]).find("\n\n") + 2),
            "The page's render process ended.\nWebView2 process failed kind: 1\n");
  EXPECT_TRUE(read_all(crashes + "/" + names[0]).starts_with("Vorn Viewer 2.9.0 (linux x86_64)\nWhat: the window's page stopped\n"));
  EXPECT_FALSE(v.wait_exit(0ms)) << "the program runs on";
}

// The one real wait: about 100 s until the watchdog finds the frozen page. The page freezes
// only once it has settled (its start-up answered, the crash notice asked, two frames drawn):
// the web view then has nothing to ask of the frozen page, so its own "not answering" signal,
// which would report and reload the page first, has no occasion to fire.
TEST(PageWatchdog, AFrozenPageGetsAHangReportAndIsLoadedAgain) {
  Sandbox box;
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  Viewer v(box, {.script = R"(
    await until(() => document.documentElement.dataset.crashNotice === 'asked', 'the page asking for the notice');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await log('freezing');
    setTimeout(() => { for (;;) {} }, 100);
  )"});
  ASSERT_TRUE(v.wait_for_result("freezing")) << v.stderr_text();
  std::vector<std::string> names;
  bool reported = wait_until([&] {
    names = names_in(crashes);
    return !names.empty();
  }, 90s + ceiling);
  ASSERT_TRUE(reported) << v.stderr_text();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].find("-window-hang") != std::string::npos) << names[0] << "\n"
                                                                 << read_all(crashes + "/" + names[0]);
  std::string report = read_all(crashes + "/" + names[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m,
                                std::regex("\n\nThe window's page did not answer for ([0-9]+) seconds while it was on "
                                           "screen\\.\nRestarted: yes, the page was loaded again\n$")))
      << report;
  EXPECT_GE(std::stoi(m[1]), 90);  // more than 90 s, shown in whole seconds
  EXPECT_TRUE(report.starts_with("Vorn Viewer 2.9.0 (linux x86_64)\nWhat: the window stopped responding\n"));

  // The page came back: it asked for the notice, and nothing else failed on the way.
  bool back = wait_until([&] {
    names = names_in(crashes);
    return names.size() == 1 && names[0].ends_with("-window-hang.seen.txt");
  });
  EXPECT_TRUE(back) << (names.empty() ? "" : names.back());
}

// A page settled with its start file shown, counting the clicks and keys that reach it.
constexpr const char* counting_inputs = R"(
    await until(() => document.documentElement.dataset.crashNotice === 'asked', 'the page settling');
    const text = await until(() => document.querySelector('.file-text'), 'the start file');
    let inputs = 0;
    for (const kind of ['mousedown', 'keydown']) document.addEventListener(kind, () => { inputs++; });
)";

// The engine calls a page unresponsive a few seconds after an input goes unanswered; a script
// that holds the page for 10 s while the user clicks and types is not a failure.
TEST(PageWatchdog, APageBusyForTenSecondsUnderClicksAndKeysIsLeftAlone) {
  Sandbox box;
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  std::string file = box.write("docs/report.txt", "a line of text\n");
  Viewer v(box, {.args = {file}, .script = std::string(page_helpers) + counting_inputs + R"(
    await at('busy', { text: rect(text) });
    for (const end = Date.now() + 10000; Date.now() < end;) {}
    await log('free');
    // The inputs held back reach the page now that it answers again.
    await until(() => inputs > 0, 'the held inputs');
    await log(document.querySelector('.file-name').textContent);
  )"});
  Json busy = wait_at(v, "busy");
  ASSERT_TRUE(busy.contains("text")) << busy.dump() << v.stderr_text();
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty());
  bool ended = wait_until([&] {
    if (v.wait_for_result("free", 0ms) || !names_in(crashes).empty()) return true;
    click(window, busy["text"]);
    type("ab");
    return false;
  });
  ASSERT_TRUE(ended) << v.stderr_text();
  auto names = names_in(crashes);
  ASSERT_TRUE(names.empty()) << "reported while busy: " << report_details(crashes + "/" + names[0]);
  // The same page ran on (a reload would have ended the script), and nothing was reported.
  auto r = v.wait_done();
  EXPECT_EQ(r, Json::array({busy, "free", "report.txt", "DONE"})) << v.stderr_text();
  EXPECT_TRUE(names_in(crashes).empty());
}

// Busy for 10 s under clicks and keys, free until the host hears it answer, then busy for 10 s
// again: each spell is well within the limit, which counts from when the page last stopped
// answering. Were it counted from the first spell, it would run out during the second. The page
// times its own spells; the test clicks while the page says it is busy.
TEST(PageWatchdog, APageBusyTwiceWithABreakBetweenIsLeftAlone) {
  Sandbox box;
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  std::string file = box.write("docs/report.txt", "a line of text\n");
  Viewer v(box, {.args = {file}, .script = std::string(page_helpers) + counting_inputs + R"(
    for (const spell of [1, 2]) {
      inputs = 0;
      await at('busy' + spell, { text: rect(text) });
      for (const end = Date.now() + 10000; Date.now() < end;) {}
      await log('free' + spell);
      await until(() => inputs > 0, 'the held inputs');
      // Free until the host has heard the page answer: the held inputs reached it, and a call
      // sent after their answers comes back through the host.
      if (spell === 1) await vorn.invoke('vorn_version');
    }
    await log(document.querySelector('.file-name').textContent);
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  std::vector<Json> spells;
  // Each click lands beside the last, the last of the first spell too: a move to where the
  // pointer already is waits until the page answers.
  double aside = 0.3;
  for (int spell : {1, 2}) {
    SCOPED_TRACE(spell);
    Json busy = wait_at(v, "busy" + std::to_string(spell));
    ASSERT_TRUE(busy.contains("text")) << busy.dump() << v.stderr_text();
    spells.push_back(busy);
    const std::string free = "free" + std::to_string(spell);
    // A click and a key now and then: held back while the page is busy, they make the web view
    // call it unresponsive about 3 s after the first; few, so that they are soon answered after.
    bool ended = wait_until([&] {
      if (!names_in(crashes).empty()) return true;
      click(window, busy["text"], aside = 1 - aside);
      type("a");
      return v.wait_for_result(free, 1s);
    });
    ASSERT_TRUE(ended) << v.stderr_text();
    auto names = names_in(crashes);
    ASSERT_TRUE(names.empty()) << "reported while busy: " << report_details(crashes + "/" + names[0]);
  }
  // The same page ran on to its end (a reload would have ended the script), and nothing was
  // reported.
  auto r = v.wait_done();
  EXPECT_EQ(r, Json::array({spells[0], "free1", spells[1], "free2", "report.txt", "DONE"})) << v.stderr_text();
  EXPECT_TRUE(names_in(crashes).empty());
}

// A web process that stays stopped past the limit is reported once, and the page is loaded
// again in a new one, showing the file the user opened last.
TEST(PageWatchdog, AWebProcessStoppedForGoodIsReportedOnceAndThePageShowsItsFileAgain) {
  Sandbox box;
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  std::string first = box.write("docs/first.txt", "the start file\n");
  std::string later = box.write("docs/later.txt", "the file opened later\n");
  Viewer v(box, {.args = {first}, .script = std::string(page_helpers) + R"(
    await until(() => document.documentElement.dataset.crashNotice === 'asked', 'the page settling');
    await until(() => document.querySelector('.file-name')?.textContent === 'first.txt', 'the start file');
    await showFile()" + Json(later).dump() + R"(, 'choose_file');
    await until(() => document.querySelector('.file-name')?.textContent === 'later.txt', 'the later file');
    // A title that only this script gives, so that the page showing its file again is seen.
    await vorn.invoke('plugin:window|set_title', { value: 'stopped \u2014 Vorn' });
    await at('ready', { view: rect('#view') });
  )"});
  Json ready = wait_at(v, "ready");
  ASSERT_TRUE(ready.contains("view")) << ready.dump() << v.stderr_text();
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(windows_named("^later\\.txt").empty());
  auto web = web_processes(v);
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(kill(web[0], SIGSTOP), 0);

  // The engine notices only an input that goes unanswered.
  std::vector<std::string> names;
  bool reported = wait_until([&] {
    names = names_in(crashes);
    if (!names.empty()) return true;
    click(window, ready["view"], 0.5, 0.8);
    type("ab");
    return false;
  });
  ASSERT_TRUE(reported) << v.stderr_text();
  ASSERT_FALSE(wait_for_window("^later\\.txt ").empty()) << "the page did not show its file again\n" << v.stderr_text();
  names = wait_for_seen_report(crashes, "-window-crash.seen.txt");
  ASSERT_EQ(names.size(), 1u) << names.size() << " reports";
  EXPECT_EQ(report_details(crashes + "/" + names[0]),
            "The page's render process stopped answering.\nWebView2 process failed kind: 2\n");
  // The stopped process was ended, not left behind.
  EXPECT_TRUE(wait_until([&] {
    std::string stat = read_all("/proc/" + std::to_string(web[0]) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << read_all("/proc/" + std::to_string(web[0]) + "/stat");
  kill(web[0], SIGCONT);
}

// Killed once it has set itself up (the program's extension is in it) and before the page has
// shown anything: the first load never committed, and the page still comes back with its file.
TEST(PageWatchdog, AWebProcessKilledDuringTheFirstLoadComesBackWithTheStartFile) {
  Sandbox box;
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  std::string file = box.write("docs/report.txt", "the start file\n");
  Viewer v(box, {.args = {file}});
  pid_t web = 0;
  ASSERT_TRUE(wait_until([&] {
    for (pid_t pid : web_processes(v))
      if (read_all("/proc/" + std::to_string(pid) + "/maps").find("libvorn-web-extension") != std::string::npos)
        web = pid;
    return web != 0;
  })) << v.stderr_text();
  ASSERT_TRUE(windows_named("^report\\.txt").empty()) << "the page showed its file before the kill";
  ASSERT_EQ(kill(web, SIGKILL), 0);

  ASSERT_FALSE(wait_for_window("^report\\.txt ").empty()) << "the page did not come back\n" << v.stderr_text();
  auto names = wait_for_seen_report(crashes, "-window-crash.seen.txt");
  ASSERT_EQ(names.size(), 1u) << names.size() << " reports";
  EXPECT_EQ(report_details(crashes + "/" + names[0]),
            "The page's render process ended.\nWebView2 process failed kind: 1\n");
}

}  // namespace
}  // namespace e2e
