#include "platform/file_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/threads.h"

namespace platform {

namespace {
constexpr std::uint32_t watch_mask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;
}

// The one inotify instance. Several watchers of one folder share its watch descriptor; the
// descriptor is given back when the last of them goes. Handlers run under the lock, so a
// watcher that has left is never called.
struct WatchHub {
  std::mutex mu;
  int fd = -1;
  std::map<int, std::vector<FolderWatcher*>> by_wd;

  static WatchHub& get() {
    static WatchHub* hub = new WatchHub;  // lives as long as its reading thread
    return *hub;
  }

  bool start(std::string* error) {
    std::lock_guard lock(mu);
    if (fd >= 0) return true;
    fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
      if (error) *error = SysError{errno}.text();
      return false;
    }
    int reading = fd;
    spawn_detached("vorn-inotify", [this, reading] { read_loop(reading); });
    return true;
  }

  void read_loop(int from) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu);
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        deliver(*ev);
      }
    }
  }

  void deliver(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      FolderChange lost;
      lost.error = true;
      for (auto& [_, watchers] : by_wd)
        for (FolderWatcher* w : watchers) w->handler_(lost);
      return;
    }
    auto it = by_wd.find(ev.wd);
    if (it == by_wd.end()) return;
    if (ev.mask & IN_IGNORED) {  // the folder went, or the watch was given back
      for (FolderWatcher* w : it->second) w->wd_ = -1;
      by_wd.erase(it);
      return;
    }
    FolderChange change;
    if (ev.mask & IN_CREATE) change.kind = FolderChange::Kind::create;
    else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) change.kind = FolderChange::Kind::modify;
    else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) change.kind = FolderChange::Kind::rename;
    else if (ev.mask & IN_DELETE) change.kind = FolderChange::Kind::remove;
    std::string name = ev.len ? std::string(ev.name) : std::string();
    for (FolderWatcher* w : it->second) {
      change.paths.assign(1, name.empty() ? w->folder_ : join_path(w->folder_, name));
      w->handler_(change);
    }
  }

  bool add(FolderWatcher* w, const std::string& folder, std::string* error) {
    std::lock_guard lock(mu);
    drop(w);  // first: watching the same folder again gives the same descriptor
    int wd = inotify_add_watch(fd, folder.c_str(), watch_mask);
    if (wd < 0) {
      if (error) *error = SysError{errno}.text();
      return false;
    }
    w->folder_ = folder;
    w->wd_ = wd;
    by_wd[wd].push_back(w);
    return true;
  }

  // With the lock held.
  void drop(FolderWatcher* w) {
    if (w->wd_ < 0) return;
    auto it = by_wd.find(w->wd_);
    if (it != by_wd.end()) {
      std::erase(it->second, w);
      if (it->second.empty()) {
        inotify_rm_watch(fd, it->first);
        by_wd.erase(it);
      }
    }
    w->wd_ = -1;
  }

  void remove(FolderWatcher* w) {
    std::lock_guard lock(mu);
    drop(w);
  }
};

std::unique_ptr<FolderWatcher> FolderWatcher::create(Handler handler, std::string* error) {
  if (!WatchHub::get().start(error)) return nullptr;
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(handler)));
}

bool FolderWatcher::watch(const std::string& folder, std::string* error) {
  return WatchHub::get().add(this, folder, error);
}

FolderWatcher::~FolderWatcher() { WatchHub::get().remove(this); }

}  // namespace platform
