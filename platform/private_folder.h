#pragma once
// Folders of the program's own inside a temporary folder that other users share: made private,
// never entered through a link someone planted, and removed without following links.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/owned_fd.h"

namespace platform {

// Makes sure `path` is a folder that only this user may enter, creating it (and any missing
// parents) when needed. An existing entry is taken only when it is a real folder owned by
// this user; a link, a file or another user's folder there is refused (ELOOP, ENOTDIR, EPERM).
bool make_private_folder(const std::string& path, SysError* err);

// The same, but a name taken by anything else (a link, a file, another user's folder) is left
// to whoever took it: a new folder of our own is made beside it instead, named `path`, "-" and
// random hexadecimal digits. Answers the folder made or found ours.
std::optional<std::string> make_own_folder(const std::string& path, SysError* err);

// A folder that only this user can write into, opened once: every name below is an entry of
// that very folder, whatever its path names meanwhile, and what is read from it was written by
// this user alone (for the program's own files that another user must never be able to change,
// such as a library it loads).
class OwnFolder {
 public:
  // Opens the folder at `path` when it is a real folder (not a link) owned by this user; one of
  // ours that others could write into is first closed to them. With `create`, a missing folder
  // is made (0700) after any missing parents. Refused: ENOTDIR (a link, or no folder), EPERM
  // (another user's folder), or why it could not be opened or made.
  static std::optional<OwnFolder> open(const std::string& path, bool create, SysError* err);
  // The same for the entry `name` of this folder.
  std::optional<OwnFolder> folder(const std::string& name, bool create, SysError* err) const;

  // The entry `name` for reading, when it is a regular file (not a link) owned by this user that
  // no one else may write; EPERM otherwise.
  std::optional<ReadFile> read_file(const std::string& name, SysError* err) const;
  // Whether an entry of that name exists (a link counts as the entry it leads to).
  bool has(const std::string& name) const;
  // A new file of ours under `name`, whatever stood there (it is removed first), holding
  // `bytes`, flushed to the disk; readable by this user alone.
  bool write(const std::string& name, std::span<const std::uint8_t> bytes, SysError* err) const;
  // Renames an entry, replacing whatever is at `to`.
  bool rename(const std::string& from, const std::string& to, SysError* err) const;
  // Removes a file entry; a missing one counts as removed.
  bool remove(const std::string& name) const;

 private:
  explicit OwnFolder(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// Removes a folder with everything in it, but only while it is a real folder of this user's:
// a name someone else has taken since is left alone.
bool remove_own_tree(const std::string& path);

// Removes a folder with everything in it. Links inside are removed as links, never followed.
// False when something could not be removed (what could be is gone).
bool remove_tree(const std::string& path);

}  // namespace platform
