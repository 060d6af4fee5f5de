#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

static FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_file = S_ISREG(st.st_mode);
  info.is_link = S_ISLNK(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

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
