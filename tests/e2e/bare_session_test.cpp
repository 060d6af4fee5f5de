// The real program in a bare X session, as a new user meets it: a plain window manager, no
// session bus (none named, none in the runtime folder). Every start reaches the page, starts no
// bus of its own, and ends in order on each signal that asks it to; a program whose main loop
// stands still ends all the same.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "e2e/background.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// What a bare session lacks: any session bus, and the harness's own switches that keep the
// toolkit's accessibility away from a bus.
const std::vector<std::string> bare = {"DBUS_SESSION_BUS_ADDRESS", "GTK_A11Y", "NO_AT_BRIDGE"};

// Sends `sig` and waits, with a generous ceiling, for the exit; prints how long the end took
// (a figure for the reader, not a limit: a busy machine may take its time).
std::optional<int> end_with(Viewer& v, int sig) {
  auto sent = std::chrono::steady_clock::now();
  kill(v.pid(), sig);
  auto status = v.wait_exit(ceiling);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  std::printf("ended %lld ms after %s\n", static_cast<long long>(ms), strsignal(sig));
  return status;
}

// Buses started for this display from this sandbox (a bus autolaunched over X11 lives on after
// the program and carries its environment); other tests' own buses on the display are theirs.
std::vector<pid_t> buses_of_display(const Sandbox& box) {
  std::vector<pid_t> found;
  const std::string wanted = std::string("DISPLAY=") + display() + '\0';
  const std::string home = "HOME=" + box.path("home") + '\0';
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_all(e.path().string() + "/comm");
    if (comm != "dbus-daemon\n" && comm != "dbus-launch\n") continue;
    const std::string env = '\0' + read_all(e.path().string() + "/environ");
    if (env.find('\0' + wanted) != std::string::npos && env.find('\0' + home) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

TEST(BareSession, EveryStartReachesThePageStartsNoBusAndEndsWhenAsked) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  // Where no file manager answers on a bus, the folder opens with the desktop's handler and
  // properties fail in words.
  std::string file = box.write("docs/report.txt", "text");
  const std::string record = box.path("opened.txt");
  std::string opener = box.write("bin/open-folder", "#!/bin/sh\necho \"$1\" >> '" + record + "'\n");
  fs::permissions(opener, fs::perms::owner_all);
  box.write("data/applications/folder-opener.desktop",
            "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + opener + " %f\nMimeType=inode/directory;\n");
  box.write("config/mimeapps.list", "[Default Applications]\ninode/directory=folder-opener.desktop\n");

  // Each start is ended by one of the signals a session sends when it asks a program to end; a
  // program that answers closes in order (status 0) on each.
  const int ends[] = {SIGTERM, SIGINT, SIGHUP};
  for (int start = 1; start <= 10; ++start) {
    const int sig = ends[start % 3];
    SCOPED_TRACE("start " + std::to_string(start) + ", " + strsignal(sig));
    std::string script = "await log(await vorn.invoke('vorn_version'));";
    // The commands that want the bus answer without it, in the first start.
    if (start == 1)
      script += "for (const c of ['hold_awake', 'show_in_folder', 'file_properties'])\n"
                "  await log(await vorn.invoke(c, c === 'hold_awake' ? { on: true } : { path: " + Json(file).dump() +
                " }).catch((e) => 'error: ' + e));";
    Viewer v(box, {.args = {file}, .unset = bare, .script = script});
    auto r = v.wait_done();
    ASSERT_FALSE(r.empty()) << v.stderr_text();
    ASSERT_EQ(r.back(), "DONE") << r.back() << v.stderr_text();
    EXPECT_EQ(r[0], "2.9.0");
    if (start == 1) {
      EXPECT_EQ(r, Json::array({"2.9.0", nullptr, nullptr, "error: Windows would not show its properties", "DONE"}));
    }
    EXPECT_EQ(end_with(v, sig), 0) << v.stderr_text();
  }
  // The opener was started once, for the folder, without waiting for it.
  EXPECT_TRUE(wait_until([&] { return read_all(record) == box.path("docs") + "\n"; })) << read_all(record);

  auto buses = buses_of_display(box);
  for (pid_t pid : buses) kill(pid, SIGTERM);
  EXPECT_TRUE(buses.empty()) << buses.size() << " session buses were started";
}

TEST(BareSession, AStandingMainLoopStillEndsOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox box;
    Viewer v(box, {.env = {{"VORN_HOLD_LOOP", ""}}, .unset = bare});
    ASSERT_TRUE(wait_until([&] { return v.stderr_text().find("main loop held\n") != std::string::npos; }))
        << v.stderr_text();
    // The end the user asked for, with that signal's own status, and no crash report.
    ASSERT_EQ(end_with(v, sig), 128 + sig) << v.stderr_text();
    EXPECT_TRUE(names_in(box.path("data/Vorn Viewer/Logs/crashes")).empty());
  }
}

}  // namespace
}  // namespace e2e
