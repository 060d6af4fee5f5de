#pragma once
// The file system as the host sees it: information, reading by position, canonical paths.
// Reads never lock anything: other programs may write, rename and delete a file meanwhile.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/owned_fd.h"

namespace platform {

// The sentence for a file that could not be read, before the system's description.
inline constexpr const char* could_not_read_text = "That file could not be read: ";

// An errno value with the system's description.
struct SysError {
  int code = 0;
  bool not_found() const;      // the file or a folder on its path does not exist
  bool access_denied() const;
  bool exists() const;             // the name is taken
  bool other_file_system() const;  // a rename cannot cross to where it was asked to go
  // strerror text, then " (os error N)".
  std::string text() const;
};

struct FileInfo {
  bool is_dir = false;
  bool is_file = false;     // a regular file
  bool is_link = false;     // only when asked without following links
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last write, nanoseconds since 1970
  unsigned owner = 0;         // the owning user's id
};

// Information about a path; `follow` decides whether a final symbolic link is followed.
std::optional<FileInfo> file_info(const std::string& path, bool follow, SysError* err = nullptr);
bool is_existing_file(const std::string& path);

// Resolves every link and `.`/`..` part; fails for paths that do not exist. The same form as
// OpenedPath::canonical gives for the file the path opens.
std::optional<std::string> canonical_path(const std::string& path, SysError* err = nullptr);
std::string current_dir();
std::string join_path(const std::string& dir, const std::string& name);
bool is_absolute(const std::string& path);
// The last component and everything before it, as the page spells them.
std::string path_name(const std::string& path);
std::string path_dir(const std::string& path);

// A small file's bytes whole (a settings file of the desktop's): nothing when it cannot be read
// or holds more than `max_bytes`.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes, SysError* err = nullptr);

class ReadFile {
 public:
  // By name, for the program's own files. A file the page asks for is read only through the
  // file opened once and decided on (OpenedPath::reopen_for_reading).
  static std::optional<ReadFile> open(const std::string& path, SysError* err);
  std::optional<FileInfo> info(SysError* err) const;
  // Reads up to `n` bytes at `offset` into `out`, looping over short reads until `n` bytes or
  // the end of the file. Answers the count read, or nullopt on failure.
  std::optional<std::size_t> read_at(std::uint8_t* out, std::size_t n, std::uint64_t offset,
                                     SysError* err) const;
  // The same, appending to a buffer (which must have the room).
  std::optional<std::size_t> read_into(Bytes& out, std::size_t n, std::uint64_t offset, SysError* err) const;
  int fd() const { return fd_.get(); }

 private:
  friend class OpenedPath;
  friend class OwnFolder;
  explicit ReadFile(int fd) : fd_(fd) {}
  OwnedFd fd_;
};

// A stretch of an open file whose bytes have not been read yet; the file stays open while any
// copy of the span lives.
struct FileSpan {
  std::shared_ptr<const ReadFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool empty() const { return !file || length == 0; }
  // Appends the span's bytes (fewer when the file has shrunk since).
  bool read_into(Bytes& out, SysError* err) const;
};

}  // namespace platform
