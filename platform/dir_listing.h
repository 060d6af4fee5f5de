#pragma once
// One pass over a folder's entries, with each entry's own information and, for a symbolic link,
// its target's.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform {

struct DirEntry {
  std::string name;               // the name's bytes as stored
  FileInfo own;                   // the entry itself; a link is not followed
  std::optional<FileInfo> target; // for a link whose target can be read
  // Attributes this system does not have; always false here.
  bool hidden = false, system = false;
};

// The folder's entries, "." and ".." left out, in the order the system gives them. `wanted`
// sees each name first; its information is read only when it answers true. An entry that
// cannot be read is skipped. Nothing when the folder cannot be opened.
std::optional<std::vector<DirEntry>> list_folder(const std::string& path,
                                                 const std::function<bool(std::string_view name)>& wanted,
                                                 SysError* err);

}  // namespace platform
