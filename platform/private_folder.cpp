#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/folders.h"
#include "platform/process.h"

namespace platform {

namespace {

// 0 when `path` is a real folder of this user's, closed to others (made so when it was not);
// otherwise why it is not one of ours.
int check_own_folder(const std::string& path) {
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return ELOOP;  // a planted link is not entered
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int code = 0;
  if (fstat(fd, &st) != 0) code = errno;
  else if (st.st_uid != geteuid()) code = EPERM;
  else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) code = errno;
  close(fd);
  return code;
}

// The folder `name` of `at` (a path when `at` is AT_FDCWD), when it is a real folder of this
// user's; one that others could write into is closed to them first (what they put there before
// is judged entry by entry when it is opened). Made (0700) when missing and `create`.
std::optional<OwnedFd> open_own_folder_at(int at, const std::string& name, bool create, SysError* err) {
  auto fail = [&](int code) -> std::optional<OwnedFd> {
    if (err) err->code = code;
    return std::nullopt;
  };
  if (name.empty()) return fail(ENOENT);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = claim_descriptor(openat(at, name.c_str(), flags));
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
    fd = claim_descriptor(openat(at, name.c_str(), flags));
  }
  if (fd < 0) return fail(errno);  // a link standing there: ENOTDIR
  OwnedFd folder(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  if (st.st_uid != geteuid()) return fail(EPERM);
  if ((st.st_mode & 022) != 0 && fchmod(fd, st.st_mode & 07755) != 0) return fail(errno);
  return folder;
}

bool make_parent(const std::string& path, SysError* err) {
  std::string parent = path_dir(path);
  if (parent.empty() || make_dirs(parent)) return true;
  if (err) err->code = errno ? errno : ENOENT;
  return false;
}

}  // namespace

bool make_private_folder(const std::string& path, SysError* err) {
  auto fail = [&](int code) {
    if (err) err->code = code;
    return false;
  };
  if (!make_parent(path, err)) return false;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  int code = check_own_folder(path);
  return code == 0 || fail(code);
}

std::optional<std::string> make_own_folder(const std::string& path, SysError* err) {
  if (!make_parent(path, err)) return std::nullopt;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = path;
    if (attempt > 0) {
      std::uint64_t r = 0;
      if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(getpid()) * 7919 + attempt;
      char tag[24];
      std::snprintf(tag, sizeof tag, "-%012llx", static_cast<unsigned long long>(r & 0xFFFFFFFFFFFFull));
      name += tag;
    }
    bool made = mkdir(name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      if (err) err->code = errno;
      return std::nullopt;
    }
    // A folder just made is ours; one already there counts only when it is ours too.
    if (check_own_folder(name) == 0) return name;
  }
  if (err) err->code = EEXIST;
  return std::nullopt;
}

// ---- a folder of this user's alone -----------------------------------------------------------

namespace {

// A name that stays inside the folder: one entry, not the folder itself or its parent.
bool entry_name(const std::string& name, SysError* err) {
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) return true;
  if (err) err->code = EINVAL;
  return false;
}

}  // namespace

std::optional<OwnFolder> OwnFolder::open(const std::string& path, bool create, SysError* err) {
  if (create && !make_parent(path, err)) return std::nullopt;
  auto fd = open_own_folder_at(AT_FDCWD, path, create, err);
  if (!fd) return std::nullopt;
  return OwnFolder(std::move(*fd));
}

std::optional<OwnFolder> OwnFolder::folder(const std::string& name, bool create, SysError* err) const {
  if (!entry_name(name, err)) return std::nullopt;
  auto fd = open_own_folder_at(fd_.get(), name, create, err);
  if (!fd) return std::nullopt;
  return OwnFolder(std::move(*fd));
}

std::optional<ReadFile> OwnFolder::read_file(const std::string& name, SysError* err) const {
  if (!entry_name(name, err)) return std::nullopt;
  // Without waiting: a named pipe planted here must not hold the reader.
  int fd = claim_descriptor(openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) {
    if (err) err->code = errno;
    return std::nullopt;
  }
  ReadFile file(fd);
  struct stat st {};
  int code = 0;
  if (fstat(fd, &st) != 0) code = errno;
  else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) code = EPERM;
  if (code != 0) {
    if (err) err->code = code;
    return std::nullopt;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

bool OwnFolder::has(const std::string& name) const {
  struct stat st {};
  return entry_name(name, nullptr) && fstatat(fd_.get(), name.c_str(), &st, 0) == 0;
}

bool OwnFolder::write(const std::string& name, std::span<const std::uint8_t> bytes, SysError* err) const {
  auto fail = [&](int code) {
    if (err) err->code = code;
    return false;
  };
  if (!entry_name(name, err)) return false;
  // Always a file made here and now: whatever stood at the name is removed, not written into.
  OwnedFd out;
  for (int attempt = 0; attempt < 4 && out.get() < 0; ++attempt) {
    if (unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    out.reset(claim_descriptor(openat(fd_.get(), name.c_str(), flags, 0600)));
    if (out.get() < 0 && errno != EEXIST) return fail(errno);  // EEXIST: another write took the name meanwhile
  }
  if (out.get() < 0) return fail(EEXIST);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(out.get(), bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  return true;
}

bool OwnFolder::rename(const std::string& from, const std::string& to, SysError* err) const {
  if (!entry_name(from, err) || !entry_name(to, err)) return false;
  if (renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0) return true;
  if (err) err->code = errno;
  return false;
}

bool OwnFolder::remove(const std::string& name) const {
  return entry_name(name, nullptr) && (unlinkat(fd_.get(), name.c_str(), 0) == 0 || errno == ENOENT);
}

bool remove_own_tree(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return remove_tree(path);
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
