// Further windows: labels from vorn-2, each page told its own file once.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

TEST(Windows, NewWindowsTakeTheNextLabelsAndTheirFiles) {
  Sandbox box;
  std::string second = box.write("second-window.txt", "for the second window");
  Viewer v(box, {.script = R"(
    await log(await vorn.invoke('new_window', { path: )" + Json(second).dump() + R"( }));
    await log(await vorn.invoke('new_window', { path: null }));
    await log(await vorn.invoke('new_window', {}));
    const views = await vorn.invoke('plugin:webview|get_all_webviews');
    await log(views.map((w) => w.label).sort());
    // The file was allowed for the new window's page, so this page may read it too.
    await log(await vorn.invoke('file_size', { path: )" + Json(second).dump() + R"( }));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 6u) << v.stderr_text();
  EXPECT_EQ(r[0], nullptr);
  EXPECT_EQ(r[3], Json::array({"main", "vorn-2", "vorn-3", "vorn-4"}));
  EXPECT_EQ(r[4], 21);
  // vorn-2's page asked launch_file and shows its file: its title names it.
  EXPECT_FALSE(wait_for_window("^second-window.txt — Vorn$").empty());
  // new_window ran as a task: the program must still end when asked to.
  kill(v.pid(), SIGTERM);
  EXPECT_EQ(v.wait_exit(ceiling), 0);
}

}  // namespace
}  // namespace e2e
