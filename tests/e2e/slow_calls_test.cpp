// A slow call holds up only the window that made it: each window's calls run on that window's
// own channel thread. The slow steps are a FUSE file system's, held for as long as the test
// wants, so nothing here depends on how fast the machine is.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/gated_folder.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

TEST(SlowCalls, AWindowHeldByASlowCallHoldsUpNoOtherWindow) {
  if (geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
  Sandbox box;
  GatedFolder gated(box);
  ASSERT_TRUE(gated.wait_mounted());
  const std::string folder = Json(gated.path()).dump();
  Viewer v(box, {.script = R"(
    // The second window's page opens its file from the gated folder: that open waits.
    await vorn.invoke('new_window', { path: )" + folder + R"( + '/doc.txt' });
    // This window lists the gated slow folder: that listing waits too.
    const listing = await vorn.invoke('list_dir', { path: )" + folder + R"( + '/slowdir' });
    await log(listing.entries.map((e) => e.name));
  )"});
  // Both windows are held at once: neither slow call holds the other window up.
  ASSERT_TRUE(v.wait_for([&] { return gated.waiting("doc") && gated.waiting("slowdir"); }, 60s)) << v.stderr_text();
  // The second window goes on while the first is still held: its page shows the file.
  gated.release("doc");
  EXPECT_TRUE(wait_for_windows("^doc.txt — Vorn$", 1)) << v.stderr_text();
  EXPECT_TRUE(v.results().empty()) << "the listing is still held";
  gated.release("slowdir");
  auto r = v.wait_done(60s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({"inside.txt"}));
}

}  // namespace
}  // namespace e2e
