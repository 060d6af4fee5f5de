#include "commands/file_watching.h"

#include <condition_variable>
#include <deque>

#include "commands/arguments.h"
#include "commands/file_state.h"
#include "platform/threads.h"

namespace vorn {

using platform::FolderChange;

// The watcher's changes on their way to the watch thread. Closing it ends the thread.
class ChangeChannel {
 public:
  void send(const FolderChange& change) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(change);
    cv_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits, without a time limit, for the next change; nothing once closed.
  std::optional<FolderChange> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    FolderChange next = std::move(items_.front());
    items_.pop_front();
    return next;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FolderChange> items_;
  bool closed_ = false;
};

namespace {

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Dropping a watch stops its watcher first (no more changes), then closes the channel, which
// ends its thread.
struct Watch {
  std::unique_ptr<platform::FolderWatcher> watcher;
  std::shared_ptr<ChangeChannel> channel;
  ~Watch() {
    watcher.reset();
    if (channel) channel->close();
  }
};

bool change_counts(const FolderChange& change, const std::string& file_name) {
  if (change.error) return false;
  using Kind = FolderChange::Kind;
  if (change.kind != Kind::create && change.kind != Kind::modify && change.kind != Kind::rename) return false;
  for (const auto& path : change.paths)
    if (platform::path_name(path) == file_name) return true;
  return false;
}

void watch_loop(WatchSource& source, const std::string& file_name, const std::function<bool()>& emit) {
  // A second ago: the first counted change is reported at once.
  std::int64_t last_emission = source.now() - 1'000'000'000;
  while (auto change = source.next()) {
    if (!change_counts(*change, file_name)) continue;
    std::int64_t now = source.now();
    if (now - last_emission < thinning_ns) continue;  // dropped, not put off
    last_emission = now;
    if (!emit()) return;
  }
}

fw::Reply cmd_watch_file(fw::Call& call, FileState& st) {
  std::string path = arg_path(call, "path");
  // Decided on the file the name opens now; the watch itself follows the name, as edits do.
  auto opened = open_allowed(st.allowed, path, st.hooks);
  if (auto* refused = std::get_if<std::string>(&opened)) return fw::Reply::fail(*refused);
  std::string folder = platform::path_dir(path);
  if (folder.empty()) return fw::Reply::fail(no_folder_text);
  std::string name = platform::path_name(path);
  if (name.empty()) return fw::Reply::fail(no_name_text);

  auto watch = std::make_shared<Watch>();
  watch->channel = std::make_shared<ChangeChannel>();
  std::string error;
  watch->watcher = platform::FolderWatcher::create(
      [channel = watch->channel](const FolderChange& change) { channel->send(change); }, &error);
  if (!watch->watcher) return fw::Reply::fail(cannot_watch_file_text + error);
  if (!watch->watcher->watch(folder, &error)) return fw::Reply::fail(cannot_watch_folder_text + error);

  platform::spawn_detached("", [channel = watch->channel, name, emit = st.watchers.emit] {
    WatchSource source{[&] { return channel->receive(); }, monotonic_ns};
    watch_loop(source, name, [&] { return emit && emit(file_changed_event, nullptr); });
  });

  std::shared_ptr<Watch> earlier;
  {
    std::lock_guard lock(st.watchers.mu);
    earlier = std::exchange(st.watchers.by_label[call.window.label], std::move(watch));
  }
  return fw::Reply::null();  // the earlier watch ends here, outside the lock
}

}  // namespace vorn
