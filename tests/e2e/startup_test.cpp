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
