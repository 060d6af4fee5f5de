#pragma once
// Watching the file a window shows: when another program saves it, every page hears
// "file:changed" and opens its document again. One watch per window; bursts are thinned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/channel.h"
#include "platform/file_watcher.h"

namespace vorn {

struct FileState;
struct Watch;  // a window's watcher and the channel its thread reads

struct Watchers {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Watch>> by_label;
  // Sends an event to every window; false when it cannot be delivered (given by start-up).
  std::function<bool(const std::string& event, const fw::Json& payload)> emit;
};

inline constexpr const char* file_changed_event = "file:changed";
inline constexpr std::int64_t thinning_ns = 150'000'000;  // 150 ms

inline constexpr const char* no_folder_text = "That file has no folder.";
inline constexpr const char* no_name_text = "That path has no name.";
inline constexpr const char* cannot_watch_file_text = "This file cannot be watched: ";
inline constexpr const char* cannot_watch_folder_text = "That folder cannot be watched: ";

// Whether a change concerns the file: a creation or modification (either half of a rename
// included) of an entry whose name is `file_name`, byte for byte. Removals never count.
bool change_counts(const platform::FolderChange& change, const std::string& file_name);

// What the watch loop waits on: the next change, or nothing once the watch was let go of.
struct WatchSource {
  std::function<std::optional<platform::FolderChange>()> next;
  std::function<std::int64_t()> now;  // monotonic nanoseconds
};

// The watch loop: emits at once for the first counted change, and drops the changes that come
// within 150 ms of an emission; a dropped change makes no later event either. Ends when the
// source closes or an emission fails.
void watch_loop(WatchSource& source, const std::string& file_name, const std::function<bool()>& emit);

fw::Reply cmd_watch_file(fw::Call& call, FileState& st);

}  // namespace vorn
