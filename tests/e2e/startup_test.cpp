// The program starts, answers --version, opens its window on the embedded page and hands the
// first window its start file.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

TEST(Startup, VersionOnlyAsFirstArgument) {
  Sandbox box;
  Viewer v(box, {.args = {"--version"}});
  ASSERT_EQ(v.wait_exit(ceiling), 0);
  EXPECT_EQ(v.stdout_text(), "Vorn Viewer 2.9.0\n");
}

// No display to show a window on is the user's setting, not a crash: one line, exit 1, no report.
TEST(Startup, WithoutADisplayItSaysSoAndEndsWithoutACrashReport) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* line;
  };
  for (const Case& c : std::vector<Case>{
           {"none named", {}, "Vorn could not start: there is no display to show its window on (DISPLAY is not set, and no Wayland display answered).\n"},
           {"one named that is not there", {{"DISPLAY", ":987"}}, "Vorn could not start: the display :987 could not be opened.\n"},
       }) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string file = box.write("docs/a.txt", "a");
    std::vector<std::string> unset = {"WAYLAND_DISPLAY", "GDK_BACKEND"};
    if (c.env.empty()) unset.push_back("DISPLAY");
    Viewer v(box, {.args = {file}, .env = c.env, .unset = unset});
    EXPECT_EQ(v.wait_exit(ceiling), 1);
    EXPECT_EQ(v.stderr_text(), c.line);
    EXPECT_TRUE(names_in(box.path("data/Vorn Viewer/Logs/crashes")).empty());
  }
}

TEST(Startup, FirstExistingFileIsTheStartFile) {
  Sandbox box;
  std::string first = box.write("docs/first.txt", "one");
  std::string second = box.write("docs/second.txt", "two");
  // "-x" and a missing file are skipped; a later "--version" is an ordinary argument.
  Viewer v(box, {.args = {"-x", box.path("missing.txt"), first, second, "--version"},
                 .script = R"(
    await log(await vorn.invoke('launch_file'));
    await log((await until(() => document.querySelector('.file-name'), 'the start file')).textContent);
    await log(await vorn.invoke('open_file', { path: )" + Json(second).dump() + R"( }).then(() => 'read', (e) => e));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  // The page itself asked launch_file at its start, so the script's own call answers null.
  EXPECT_EQ(r[0], nullptr);
  EXPECT_EQ(r[1], "first.txt");
  EXPECT_EQ(r[2], "That file was not opened by you.");
}

TEST(Startup, PageIsServedWithItsPolicyAndReachesNothingOutside) {
  Sandbox box;
  Viewer v(box, {.script = R"(
    const response = await fetch('/index.html');
    await log(response.headers.get('content-security-policy'));
    await log(document.querySelector('#titlebar') !== null);
    await log((await fetch('/nothing-here.js')).status);
    const blocked = [];
    for (const url of ['https://example.com/', 'http://127.0.0.1:9/', 'file:///etc/passwd']) {
      try { await fetch(url); blocked.push('reached ' + url); } catch (e) { blocked.push('blocked'); }
    }
    await log(blocked);
    await log(document.documentElement.dataset.backdrop);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 6u) << v.stderr_text();
  std::string csp = r[0].get<std::string>();
  EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src 'self' 'wasm-unsafe-eval'"));
  EXPECT_NE(csp.find("media-src 'self' blob: http://vorodider.orovozevo vorarerav:;"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost"), std::string::npos);
  EXPECT_EQ(r[1], true);
  EXPECT_EQ(r[2], 404);
  EXPECT_EQ(r[3], Json::array({"blocked", "blocked", "blocked"}));
  EXPECT_EQ(r[4], "solid");
}

}  // namespace
}  // namespace e2e
