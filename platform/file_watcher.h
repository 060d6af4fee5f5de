#pragma once
// Watching the entries of one folder (not its subfolders) for changes. Every watcher of the
// process shares one inotify instance and one reading thread, so that many windows never run
// into the per-user limit of instances.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct FolderChange {
  enum class Kind { create, modify, rename, remove, other };
  Kind kind = Kind::other;
  std::vector<std::string> paths;  // the folder as given, joined with the entry's name
  bool error = false;              // changes were lost (the queue overflowed)
};

class FolderWatcher {
 public:
  using Handler = std::function<void(const FolderChange&)>;

  // A watcher whose handler receives every change, one at a time, on the shared thread. Fails
  // with the system's error text when the shared instance cannot be made.
  static std::unique_ptr<FolderWatcher> create(Handler handler, std::string* error);
  // Starts watching `folder`; fails with the system's error text (a missing path, not a
  // folder, the limit of watches reached).
  bool watch(const std::string& folder, std::string* error);
  // Stops: once this returns, the handler is never called again.
  ~FolderWatcher();

  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

 private:
  explicit FolderWatcher(Handler handler) : handler_(std::move(handler)) {}
  friend struct WatchHub;
  Handler handler_;
  std::string folder_;
  int wd_ = -1;
};

}  // namespace platform
