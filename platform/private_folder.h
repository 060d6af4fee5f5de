#pragma once
// Folders of the program's own inside a temporary folder that other users share: made private,
// never entered through a link someone planted, and removed without following links.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

// Makes sure `path` is a folder that only this user may enter, creating it (and any missing
// parents) when needed. An existing entry is taken only when it is a real folder owned by
// this user; a link, a file or another user's folder there is refused (ELOOP, ENOTDIR, EPERM).
bool make_private_folder(const std::string& path, SysError* err);

// Removes a folder with everything in it. Links inside are removed as links, never followed.
// False when something could not be removed (what could be is gone).
bool remove_tree(const std::string& path);

// One entry of a folder, read without following links.
struct FolderEntry {
  std::string name;
  bool is_dir = false;         // a real folder, not a link to one
  bool owned_by_me = false;    // by the effective user
  std::int64_t mtime_ns = 0;   // last write, nanoseconds since 1970
};
// The entries of a folder; entries that cannot be read are skipped. None when the folder
// cannot be listed.
std::optional<std::vector<FolderEntry>> folder_entries(const std::string& dir);

// What such folders are named and aged by: this process's id, and the wall clock in
// nanoseconds since 1970.
long this_process_id();
std::int64_t system_now_ns();

}  // namespace platform
