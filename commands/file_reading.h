#pragma once
// What the page may read: the files the user chose, the folders the user listed, and the file
// each window was opened with; and the commands that read them.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "framework/channel.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/opened_path.h"

namespace vorn {

struct FileState;

struct Allowed {
  std::mutex mu;
  std::set<std::string> paths;  // canonical
};

struct Browsed {
  std::mutex mu;
  std::set<std::string> folders;  // canonical
};

struct Launch {
  std::mutex mu;
  std::map<std::string, std::string> by_label;  // the path as it was given
  std::map<std::string, std::string> handed;    // what launch_file last answered, by label
};

// The file each window's page last opened to show (open_file, choose_file), canonical, by
// window label: the save dialogs open beside it.
struct ShownFiles {
  std::mutex mu;
  std::map<std::string, std::string> by_label;
};
// The folder of the window's shown file; empty when it has shown none.
std::string shown_folder(ShownFiles& shown, const std::string& label);

inline constexpr std::uint64_t whole_read_limit = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t head_tail_limit = 67'108'864;    // 64 MiB
inline constexpr std::uint64_t range_limit = 67'108'864;        // 64 MiB
inline constexpr std::uint64_t peek_limit = 8'388'608;          // 8 MiB

inline constexpr const char* not_opened_text = "That file was not opened by you.";
inline constexpr const char* not_a_file_text = "That is not a file.";
inline constexpr const char* not_in_open_folder_text = "That file is not in a folder you have open.";
inline constexpr const char* is_folder_text = "That is a folder.";
inline constexpr const char* not_there_text = "That file is not there any more.";
inline constexpr const char* access_denied_text = "Windows will not let this program read that file.";

// Points between the steps of looking at a file where a test places a link or a fault at the
// exact moment; the program leaves them empty.
struct FileHooks {
  std::function<void()> opened;        // a name was opened; nothing is decided on it yet
  std::function<void()> before_final;  // a new file is written beside its name, not yet in place
};

// A file opened by its name and found allowed. Every later look at it goes through `file`,
// never through the name again, so a link swapped meanwhile changes nothing.
struct AllowedFile {
  platform::OpenedPath file;
  std::string canonical;
};
// Opens `path` once and decides on the opened file itself: it is allowed when its canonical
// path, read from the open file, is in `allowed` (names compared whole, component by
// component). Otherwise the user's sentence, not_opened_text; when the file opened but its
// canonical path could not be had, `canonical_error` (if given) holds the system's error.
std::variant<AllowedFile, std::string> open_allowed(Allowed& allowed, const std::string& path,
                                                    const FileHooks& hooks = {},
                                                    platform::SysError* canonical_error = nullptr);
// Opens `folder` once and answers it when it is a folder the page has listed.
std::optional<platform::OpenedPath> open_browsed(Browsed& browsed, const std::string& folder,
                                                 const FileHooks& hooks = {});

// Yes or no only: a caller that then reads, serves or hands on the file uses open_allowed and
// the file it answers, never the name again.
bool is_allowed(Allowed& allowed, const std::string& path);
void allow_path(Allowed& allowed, const std::string& path);
void allow_canonical(Allowed& allowed, const std::string& canonical);
// A file the user chose outside the page (dropped on a window): allowed when what the name
// opens is a file, decided on the opened file.
void allow_chosen_file(Allowed& allowed, const std::string& path);
bool contains_path(Browsed& browsed, const std::string& path);
void record_launch(Launch& launch, const std::string& label, const std::string& path);
// The window's page is about to be loaded again: its next launch_file answers the file it last
// showed, else the one it was handed. A start file not asked for yet stays as it is.
void relaunch_shown(FileState& st, const std::string& label);

// A file read for the page. Its bytes stay in the open file until the reply carries them, so a
// large read is copied once, straight into the page's buffer.
struct ReadRecord {
  std::string path, name, dir;
  std::uint64_t size = 0;
  platform::FileSpan bytes;
};
using ReadResult = std::variant<ReadRecord, std::string>;  // or the user's sentence

// The readers take the path as the page passed it (for the record) and the file opened for it.
ReadResult read_whole(const std::string& path, const platform::OpenedPath& file);
ReadResult read_head(const std::string& path, const platform::OpenedPath& file, std::uint64_t limit);
ReadResult read_tail(const std::string& path, const platform::OpenedPath& file, std::uint64_t limit);
// The FileBytes packet: u32 LE length, the JSON {path,name,dir,size}, the bytes.
fw::Reply pack_file_bytes(ReadRecord&& record);
std::string file_bytes_header(const std::string& path, std::uint64_t size);
std::string read_error_text(int os_error);
std::string size_text(std::uint64_t bytes);

fw::Reply cmd_open_file(fw::Call& call, FileState& st);
fw::Reply cmd_choose_file(fw::Call& call, FileState& st);
fw::Reply cmd_peek_file(fw::Call& call, FileState& st);
fw::Reply cmd_read_range(fw::Call& call, FileState& st);
fw::Reply cmd_file_size(fw::Call& call, FileState& st);
fw::Reply cmd_launch_file(fw::Call& call, FileState& st);

}  // namespace vorn
