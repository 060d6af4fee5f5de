// A slow call holds up only the window that made it: each window's calls run on that window's
// own channel thread. The slow steps are a FUSE file system's, held for as long as the test
// wants, so nothing here depends on how fast the machine is.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The gated file system mounted in the sandbox, let go and unmounted at the end.
class GatedFolder {
 public:
  explicit GatedFolder(const Sandbox& box) : control_(box.path("control")), mount_(box.path("gated")) {
    fs::create_directories(control_);
    fs::create_directories(mount_);
    Shell started = sh("'" VORN_GATED_FS_PATH "' '" + control_ + "' '" + mount_ + "' >/dev/null 2>&1 & echo $!");
    pid_ = std::atoi(started.output.c_str());
  }
  ~GatedFolder() {
    release("doc");
    release("slowdir");
    sh("umount -l '" + mount_ + "' 2>/dev/null");
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  bool wait_mounted() const {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (sh("mountpoint -q '" + mount_ + "'").status == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool waiting(const std::string& step) const { return fs::exists(control_ + "/waiting-" + step); }
  void release(const std::string& step) const { std::ofstream(control_ + "/release-" + step) << "go\n"; }
  const std::string& path() const { return mount_; }

 private:
  std::string control_, mount_;
  pid_t pid_ = -1;
};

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
