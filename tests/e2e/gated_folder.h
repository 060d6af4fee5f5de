#pragma once
// The gated file system (gated_fs.cpp) mounted in a sandbox: its slow steps are held until the
// test lets them go, and everything is let go and unmounted at the end.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"
#include "support/wait.h"

namespace e2e {

class GatedFolder {
 public:
  explicit GatedFolder(const Sandbox& box) : control_(box.path("control")), mount_(box.path("gated")) {
    std::filesystem::create_directories(control_);
    std::filesystem::create_directories(mount_);
    Shell started = sh("'" VORN_GATED_FS_PATH "' '" + control_ + "' '" + mount_ + "' >/dev/null 2>&1 & echo $!");
    pid_ = std::atoi(started.output.c_str());
  }
  ~GatedFolder() {
    release("doc");
    release("slowdir");
    sh("umount -l '" + mount_ + "' 2>/dev/null");
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  GatedFolder(const GatedFolder&) = delete;
  bool wait_mounted() const {
    return testing_support::wait_until([&] { return sh("mountpoint -q '" + mount_ + "'").status == 0; }, 30s);
  }
  // Whether the named step ("doc", "slowdir") has started to wait.
  bool waiting(const std::string& step) const { return std::filesystem::exists(control_ + "/waiting-" + step); }
  void release(const std::string& step) const { std::ofstream(control_ + "/release-" + step) << "go\n"; }
  const std::string& path() const { return mount_; }

 private:
  std::string control_, mount_;
  pid_t pid_ = -1;
};

}  // namespace e2e
