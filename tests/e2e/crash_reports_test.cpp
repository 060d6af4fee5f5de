// Failures that end the program leave one app crash report, and the next start's page tells
// the user once and opens the folder on request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A file manager of the sandbox's own: it writes down the folder it was asked to show.
void install_fake_file_manager(const Sandbox& box) {
  std::string script = box.write("fake-files.sh", "#!/bin/sh\nprintf '%s' \"$1\" > " + box.path("shown.txt") + "\n");
  chmod(script.c_str(), 0755);
  box.write("data/applications/fake-files.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake files\nExec=" + script +
                " %f\nMimeType=inode/directory;\n");
  box.write("config/mimeapps.list", "[Default Applications]\ninode/directory=fake-files.desktop\n");
}

TEST(CrashReports, PanicAndFaultLeaveOneAppReportAndTheNextStartTellsOnce) {
  struct Case {
    const char* test;
    int status;
    const char* what;
    std::string details_begin;
    std::string details_end;
  };
  const Case cases[] = {
      {"panic", 128 + 6, "Vorn Viewer stopped with an internal error",
       "Error: VORN_CRASH_TEST=panic\nWhere: host/page_watchdog.cpp:", ""},
      {"fault", 128 + 11, "Vorn Viewer stopped with an error Windows reported",
       "Exception: 0xC0000005\nAddress: vorn-viewer+0x", "\nThread: unnamed\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    install_fake_file_manager(box);
    const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
    {
      // Before any report there is nothing to tell and no folder to show.
      Viewer v(box, {.script = R"(
        await log(await vorn.invoke('crash_notice'));
        await log(await vorn.invoke('crash_folder'));
      )"});
      auto r = v.wait_done();
      ASSERT_EQ(r.size(), 3u) << v.stderr_text();
      EXPECT_EQ(r[0], nullptr);
      EXPECT_EQ(r[1], false);
    }
    {
      Viewer v(box, {.env = {{"VORN_CRASH_TEST", c.test}}});
      EXPECT_EQ(v.wait_exit(ceiling), c.status) << c.test << v.stderr_text();
    }
    auto names = names_in(crashes);
    std::string seen;
    for (const auto& name : names) seen += "\n--- " + name + "\n" + read_all(crashes + "/" + name);
    ASSERT_EQ(names.size(), 1u) << c.test << seen;
    EXPECT_TRUE(names[0].ends_with("-app-crash.txt")) << names[0];
    // Reports name the user's files: they and the folders made for them are the user's alone.
    for (const char* made : {"data/Vorn Viewer", "data/Vorn Viewer/Logs", "data/Vorn Viewer/Logs/crashes"})
      EXPECT_EQ(fs::status(box.path(made)).permissions(), fs::perms::owner_all) << made;
    EXPECT_EQ(fs::status(crashes + "/" + names[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::string report = read_all(crashes + "/" + names[0]);
    std::string header = "Vorn Viewer 2.9.0 (linux x86_64)\nWhat: " + std::string(c.what) + "\nWhen: ";
    EXPECT_TRUE(report.starts_with(header)) << report;
    std::string details = report.substr(report.find("\n\n") + 2);
    EXPECT_TRUE(details.starts_with(c.details_begin)) << details;
    EXPECT_TRUE(details.ends_with(c.details_end)) << details;
    if (std::string(c.test) == "panic") {
      EXPECT_NE(details.find("\nThread: unnamed\n\nBacktrace:\n"), std::string::npos) << details;
    }

    {
      // The next start's page shows the notice and opens the folder from its button.
      Viewer v(box, {.script = R"(
        const box = await until(() => document.querySelector('.crash-notice'), 'the crash notice');
        await log(box && box.querySelector('.crash-notice-title').textContent);
        await log(box && box.querySelector('.crash-notice-text').textContent);
        await log(box && box.querySelector('.crash-notice-show').textContent);
        box.querySelector('.crash-notice-show').click();
        await log(await vorn.invoke('crash_notice'));
        await log(await vorn.invoke('crash_folder'));
      )"});
      auto r = v.wait_done();
      ASSERT_EQ(r.size(), 6u) << v.stderr_text();
      EXPECT_EQ(r[0], "Vorn Viewer closed unexpectedly");
      EXPECT_EQ(r[1], "It stopped because of an error. If it keeps happening, contact support: the details are in "
                      "Vorn Viewer's Logs folder, under crashes.");
      EXPECT_EQ(r[2], "Show the report");
      EXPECT_EQ(r[3], nullptr);  // told once
      EXPECT_EQ(r[4], true);
      EXPECT_TRUE(wait_for_file(box.path("shown.txt"), [&](const std::string& shown) { return shown == crashes; }))
          << read_all(box.path("shown.txt"));
    }
    EXPECT_EQ(names_in(crashes), std::vector<std::string>{names[0].substr(0, names[0].size() - 4) + ".seen.txt"});

    {
      // The page asks for the notice shortly after it starts, and marks its root once it has
      // had its answer and shown any notice.
      Viewer v(box, {.script = R"(
        await until(() => document.documentElement.dataset.crashNotice === 'asked', 'the page asking for the notice');
        await log(await vorn.invoke('crash_notice'));
        await log(document.querySelector('.crash-notice') === null);
      )"});
      auto r = v.wait_done();
      ASSERT_EQ(r.size(), 3u) << v.stderr_text();
      EXPECT_EQ(r[0], nullptr);
      EXPECT_EQ(r[1], true);
    }
  }
}

TEST(CrashReports, AStartThatFailsLeavesAnAppReport) {
  // The display is there, but the toolkit makes no window: building the first one fails.
  Sandbox box;
  Viewer v(box, {.env = {{"LD_PRELOAD", VORN_NO_WINDOWS_LIBRARY_PATH}}});
  EXPECT_EQ(v.wait_exit(ceiling), 128 + 6);
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  auto names = names_in(crashes);
  ASSERT_EQ(names.size(), 1u) << v.stderr_text();
  std::string report = read_all(crashes + "/" + names[0]);
  EXPECT_NE(report.find("\nWhat: Vorn Viewer stopped with an internal error\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n\nError: Vorn could not start: the toolkit made no window\nWhere: host/startup.cpp:"),
            std::string::npos)
      << report;
  EXPECT_NE(v.stderr_text().find("thread 'main' panicked at host/startup.cpp:"), std::string::npos) << v.stderr_text();
}

}  // namespace
}  // namespace e2e
