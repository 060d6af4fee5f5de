#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.h"

namespace platform {

bool make_private_folder(const std::string& path, SysError* err) {
  auto fail = [&](int code) {
    if (err) err->code = code;
    return false;
  };
  std::string parent = path_dir(path);
  if (!parent.empty() && !make_dirs(parent)) return fail(errno ? errno : ENOENT);
  bool made = mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return fail(errno);
  // Whatever is there now must be our own folder; a planted link is not entered.
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return fail(ELOOP);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  int code = 0;
  if (fstat(fd, &st) != 0) code = errno;
  else if (st.st_uid != geteuid()) code = EPERM;
  else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) code = errno;
  close(fd);
  return code == 0 || fail(code);
}

namespace {

// Removes `name` inside the open folder `dir` (or a path when dir is AT_FDCWD).
bool remove_at(int dir, const char* name) {
  if (unlinkat(dir, name, 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  // A folder (unlink of a folder answers EISDIR, or EPERM on some systems).
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    ok = remove_at(dirfd(d), child.c_str()) && ok;
  }
  closedir(d);
  if (unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  return ok;
}

}  // namespace

bool remove_tree(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  return remove_at(AT_FDCWD, path.c_str());
}

}  // namespace platform
