#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/stat_info.h"

namespace platform {

std::optional<std::vector<DirEntry>> list_folder(const std::string& path,
                                                 const std::function<bool(std::string_view name)>& wanted,
                                                 SysError* err) {
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    if (err) err->code = errno;
    return std::nullopt;
  }
  int fd = dirfd(dir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (!d) break;  // the end, or an unreadable rest: what was read stands
    const char* name = d->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!wanted(name)) continue;
    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry e;
    e.name = name;
    e.own = info_of(st);
    if (e.own.is_link) {
      struct stat target {};
      if (fstatat(fd, name, &target, 0) == 0) e.target = info_of(target);
    }
    out.push_back(std::move(e));
  }
  closedir(dir);
  return out;
}

}  // namespace platform
