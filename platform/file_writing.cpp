#include "platform/file_writing.h"
#include "platform/process.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

static bool fail(SysError* err, int code) {
  if (err) err->code = code;
  return false;
}

std::optional<WriteFile> WriteFile::open(const std::string& path, Mode mode, SysError* err) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::truncate ? O_TRUNC : O_APPEND);
  int fd = claim_descriptor(::open(path.c_str(), flags, 0666));
  if (fd < 0) {
    fail(err, errno);
    return std::nullopt;
  }
  return WriteFile(fd);
}

bool WriteFile::write_all(std::span<const std::uint8_t> data, SysError* err) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd_.get(), data.data() + done, std::min<std::size_t>(data.size() - done, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err, errno);
    if (n == 0) return fail(err, EIO);
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// The page's process fills the same memory file call after call. Copying from a mapping of it is
// more than twice as quick as sendfile, but only once its pages are mapped: so one mapping is
// kept from call to call, for as long as the same file comes, up to this size.
constexpr std::size_t kept_view_limit = 64u << 20;

struct KeptView {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint8_t* map = nullptr;
  std::size_t size = 0;
  ~KeptView() {
    if (map) munmap(map, size);
  }
};

std::mutex g_kept_mu;
std::shared_ptr<KeptView> g_kept;
bool g_kept_used = false;  // since the main loop last looked
bool g_kept_timer = false;

// Let go of a few idle seconds after its last use, as the page's process lets go of its file.
constexpr guint kept_view_idle_s = 5;
gboolean on_kept_view_idle(gpointer) {
  std::lock_guard lock(g_kept_mu);
  if (g_kept_used && g_kept) {
    g_kept_used = false;
    return G_SOURCE_CONTINUE;
  }
  g_kept.reset();  // a copy still in use keeps its mapping until it is done
  g_kept_timer = false;
  return G_SOURCE_REMOVE;
}

// A read-only view of the first `size` bytes of a memory file another process is writing, or
// nothing (then the kernel copies). The file is first sealed against shrinking, so that the
// writer cannot take mapped pages away; bytes are read only where the file reaches.
std::shared_ptr<const KeptView> kept_view_of(int fd, std::size_t size) {
  if (size == 0 || size > kept_view_limit) return nullptr;
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
  int seals = fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::lock_guard lock(g_kept_mu);
  g_kept_used = true;
  if (!g_kept_timer) {
    g_timeout_add_seconds(kept_view_idle_s, on_kept_view_idle, nullptr);
    g_kept_timer = true;
  }
  if (g_kept && g_kept->dev == st.st_dev && g_kept->ino == st.st_ino && g_kept->size >= size) return g_kept;
  // Mapped through a read-only opening of the file: a mapping that could be made writable would
  // keep the file from being sealed against writing once its bytes are needed whole.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return nullptr;
  struct stat ro_st {};
  void* map = fstat(ro, &ro_st) == 0 && ro_st.st_dev == st.st_dev && ro_st.st_ino == st.st_ino
                  ? mmap(nullptr, size, PROT_READ, MAP_SHARED, ro, 0)
                  : MAP_FAILED;
  close(ro);
  if (map == MAP_FAILED) return nullptr;
  auto view = std::make_shared<KeptView>();
  view->dev = st.st_dev;
  view->ino = st.st_ino;
  view->map = static_cast<std::uint8_t*>(map);
  view->size = size;
  g_kept = view;
  return view;
}

}  // namespace

bool WriteFile::write_bytes(const Bytes& bytes, SysError* err) {
  if (int arriving = bytes.arriving_fd(); arriving >= 0) {
    if (auto view = kept_view_of(arriving, bytes.size())) {
      std::size_t offset = 0;
      while (offset < bytes.size()) {
        auto there = bytes.arrived(offset, err);
        if (!there) return false;
        // Told of bytes the file does not hold: never read past its end.
        struct stat st {};
        if (fstat(arriving, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < *there) return fail(err, EPIPE);
        if (*there > offset && !write_all(std::span(view->map + offset, *there - offset), err)) return false;
        offset = *there;
      }
      return true;
    }
    // Bytes that the page's process is still writing: each stretch goes on as soon as it is
    // there, so that the two copies run side by side instead of one after the other.
    off_t offset = 0;
    const auto total = static_cast<off_t>(bytes.size());
    std::vector<std::uint8_t> buffer;  // where the kernel will not copy file to file (O_APPEND)
    while (offset < total) {
      auto there = bytes.arrived(static_cast<std::size_t>(offset), err);
      if (!there) return false;
      while (offset < static_cast<off_t>(*there)) {
        std::size_t want = *there - static_cast<std::size_t>(offset);
        ssize_t n = 0;
        if (buffer.empty()) {
          n = sendfile(fd_.get(), arriving, &offset, want);
          int code = errno;
          if (n < 0 && code == EINTR) continue;
          if (n < 0 && code != EINVAL && code != ENOSYS) return fail(err, code);
          if (n < 0) buffer.resize(1u << 20);
        }
        if (!buffer.empty()) {
          n = pread(arriving, buffer.data(), std::min(want, buffer.size()), offset);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail(err, errno);
          if (n > 0 && !write_all(std::span(buffer.data(), static_cast<std::size_t>(n)), err)) return false;
          offset += n;
        }
        if (n == 0) return fail(err, EPIPE);  // the writer took bytes back
      }
    }
    return true;
  }
  int src = bytes.fd();
  if (src < 0 || bytes.empty()) return write_all(bytes.span(), err);
  // A piece that came from the page as a memory file: the kernel moves it without mapping it.
  off_t offset = 0;
  const auto total = static_cast<off_t>(bytes.size());
  while (offset < total) {
    ssize_t n = sendfile(fd_.get(), src, &offset, static_cast<std::size_t>(total - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && offset == 0 && (errno == EINVAL || errno == ENOSYS)) return write_all(bytes.span(), err);
    if (n < 0) return fail(err, errno);
    if (n == 0) return fail(err, EIO);
  }
  return true;
}

bool WriteFile::append_whole(const Bytes& bytes, SysError* err) {
  off_t end = lseek(fd_.get(), 0, SEEK_END);
  if (end < 0) return fail(err, errno);
  if (write_bytes(bytes, err)) return true;
  while (ftruncate(fd_.get(), end) != 0 && errno == EINTR) {
  }
  lseek(fd_.get(), end, SEEK_SET);
  return false;
}

bool WriteFile::copy_from(const std::string& path, SysError* err) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int src = file.get();
  if (src < 0) return fail(err, errno);
  // In the kernel where the two file systems allow it; both offsets move as it goes, so the
  // buffered copy below carries on where it stopped.
  for (;;) {
    ssize_t n = copy_file_range(src, nullptr, fd_.get(), nullptr, 1u << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return fail(err, errno);
  }
  std::vector<std::uint8_t> buf(4u << 20);
  for (;;) {
    ssize_t got = read(src, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(err, errno);
    if (got == 0) return true;
    if (!write_all(std::span(buf.data(), static_cast<std::size_t>(got)), err)) return false;
  }
}

bool WriteFile::finish(SysError* err) {
  int fd = fd_.release();
  int code = 0;
  if (fsync(fd) != 0 && errno != EINVAL) code = errno;
  if (close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
  return code == 0 || fail(err, code);
}

bool rename_replacing(const std::string& from, const std::string& to, SysError* err) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  return fail(err, errno);
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

std::string replace_target(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
      if (auto real = canonical_path(path)) return *real;
    }
  }
  return path;
}

void copy_permissions(const std::string& like, const std::string& path) {
  struct stat st {};
  if (stat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode)) chmod(path.c_str(), st.st_mode & 07777);
}

namespace {

// The mode of the regular file standing at `name`, when one does.
std::optional<mode_t> file_mode_at(int dir, const std::string& name) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

// The last step of a write: `from` takes the name `to` in the folder `dir`. Without `replace`
// it refuses a name that exists by now, in the same step.
bool take_name(int from_dir, const std::string& from, int dir, const std::string& to, bool replace, SysError* err) {
  if (replace) return renameat(from_dir, from.c_str(), dir, to.c_str()) == 0 || fail(err, errno);
  if (renameat2(from_dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return fail(err, errno);
  // A file system without that kind of rename: a second link makes the name only when it is
  // free, and the first one goes after.
  if (linkat(from_dir, from.c_str(), dir, to.c_str(), 0) != 0) return fail(err, errno);
  unlinkat(from_dir, from.c_str(), 0);
  return true;
}

}  // namespace

bool has_entry(const OpenedPath& folder, const std::string& name) {
  struct stat st {};
  return fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool put_file_in(const OpenedPath& folder, const std::string& name, bool replace,
                 const std::function<bool(WriteFile&, SysError*)>& fill, const std::function<void()>& before_final,
                 SysError* err) {
  if (name.empty() || name.find('/') != std::string::npos) return fail(err, EINVAL);
  const int dir = folder.fd();
  // A hidden name beside the target (short, so any name of the target fits), made by us
  // alone (O_EXCL).
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(getpid()) * 7919 + attempt;
    char tag[24];
    std::snprintf(tag, sizeof tag, "%012llx", static_cast<unsigned long long>(r & 0xFFFFFFFFFFFFull));
    temp = ".vorn-" + std::string(tag) + ".part";
    fd = claim_descriptor(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd < 0 && errno != EEXIST) return fail(err, errno);
  }
  if (fd < 0) return fail(err, EEXIST);
  WriteFile file(fd);
  if (auto mode = file_mode_at(dir, name)) fchmod(fd, *mode);
  bool ok = fill(file, err) && file.finish(err);
  if (ok && before_final) before_final();
  ok = ok && take_name(dir, temp, dir, name, replace, err);
  if (!ok) unlinkat(dir, temp.c_str(), 0);
  return ok;
}

bool move_file_in(const std::string& from, const OpenedPath& folder, const std::string& name, bool replace,
                  const std::function<void()>& before_final, SysError* err) {
  if (name.empty() || name.find('/') != std::string::npos) return fail(err, EINVAL);
  if (auto mode = file_mode_at(folder.fd(), name)) chmod(from.c_str(), *mode);
  if (before_final) before_final();
  return take_name(AT_FDCWD, from, folder.fd(), name, replace, err);
}

bool replace_file(const std::string& path, const std::function<bool(WriteFile&, SysError*)>& fill,
                  SysError* err) {
  std::string target = replace_target(path);
  std::string dir = path_dir(target);
  auto folder = OpenedPath::open(dir.empty() ? "." : dir, err);
  return folder && put_file_in(*folder, path_name(target), true, fill, {}, err);
}

}  // namespace platform
