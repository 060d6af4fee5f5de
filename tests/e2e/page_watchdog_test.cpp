// A page whose web process dies, or that freezes on screen, leaves a window report and comes
// back: the reloaded page asks for the notice, which marks the report seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace e2e
