/*
 * Lets the page read only the files the user chose, the entries of folders it listed, and the file
 * each window was started with, and it decides on the opened file rather than on the name.
 * open_allowed and open_browsed open a path once and check its canonical path against the shared
 * Allowed or Browsed set under that set's mutex. They hand back the opened file, and the read
 * commands then measure and read through that handle. Readers build a ReadRecord whose FileSpan
 * points into a reopened file, and pack_file_bytes puts a length-and-JSON header in front of it.
 * Launch and ShownFiles, keyed by window label, let a reloaded page be answered the file it last
 * showed or was handed.
 */
#include "commands/file_reading.h"

#include <charconv>
#include <cstring>

#include "commands/arguments.h"
#include "commands/file_state.h"
#include "framework/json_text.h"
#include "platform/files.h"

namespace vorn {

using platform::Bytes;
using platform::SysError;

namespace {

// Hooks are empty outside tests, so an unset one is skipped rather than called.
void step(const std::function<void()>& hook) {
  if (hook) hook();
}

// An exact match of the whole canonical string, so a file inside an allowed folder's path is not
// allowed by it.
bool holds(Allowed& allowed, const std::string& canonical) {
  std::lock_guard lock(allowed.mu);
  return allowed.paths.count(canonical) > 0;
}

}  // namespace

std::variant<AllowedFile, std::string> open_allowed(Allowed& allowed, const std::string& path,
                                                    const FileHooks& hooks, platform::SysError* canonical_error) {
  // The hook runs after the open and before any decision, so a test can swap a link right then;
  // the check below reads the canonical path from the open file, so the swap has no effect.
  auto file = platform::OpenedPath::open(path, nullptr);
  if (!file) return std::string(not_opened_text);
  step(hooks.opened);
  auto canonical = file->canonical(canonical_error);
  // A missing canonical path and a path not in the set both give the same sentence, so the page
  // cannot tell the two cases apart.
  if (!canonical || !holds(allowed, *canonical)) return std::string(not_opened_text);
  return AllowedFile{std::move(*file), std::move(*canonical)};
}

std::optional<platform::OpenedPath> open_browsed(Browsed& browsed, const std::string& folder,
                                                 const FileHooks& hooks) {
  auto opened = platform::OpenedPath::open(folder, nullptr);
  if (!opened) return std::nullopt;
  step(hooks.opened);
  auto info = opened->info(nullptr);
  // The canonical path is only asked for a directory; a regular file or a failed info yields
  // nullopt before the set is looked at.
  auto canonical = info && info->is_dir ? opened->canonical(nullptr) : std::nullopt;
  if (!canonical) return std::nullopt;
  std::lock_guard lock(browsed.mu);
  if (browsed.folders.count(*canonical) == 0) return std::nullopt;
  return opened;
}

bool is_allowed(Allowed& allowed, const std::string& path) {
  // Opens and drops the file with default hooks, so no hook fires here.
  return std::holds_alternative<AllowedFile>(open_allowed(allowed, path));
}

void allow_path(Allowed& allowed, const std::string& path) {
  // A path whose canonical form cannot be had is skipped and nothing is reported.
  if (auto canonical = platform::canonical_path(path)) allow_canonical(allowed, *canonical);
}

void allow_canonical(Allowed& allowed, const std::string& canonical) {
  std::lock_guard lock(allowed.mu);
  allowed.paths.insert(canonical);
}

bool contains_path(Browsed& browsed, const std::string& path) { return open_browsed(browsed, path).has_value(); }

void record_launch(Launch& launch, const std::string& label, const std::string& path) {
  std::lock_guard lock(launch.mu);
  // Overwrites any earlier path for the label that launch_file has not handed out yet.
  launch.by_label[label] = path;
}

void allow_chosen_file(Allowed& allowed, const std::string& path) {
  auto file = platform::OpenedPath::open(path, nullptr);
  auto info = file ? file->info(nullptr) : std::nullopt;
  // Directories and names that do not open are ignored without an error.
  if (!info || !info->is_file) return;
  if (auto canonical = file->canonical(nullptr)) allow_canonical(allowed, *canonical);
}

namespace {
void record_shown(ShownFiles& shown, const std::string& label, const std::string& canonical) {
  std::lock_guard lock(shown.mu);
  shown.by_label[label] = canonical;
}
}  // namespace

std::string shown_folder(ShownFiles& shown, const std::string& label) {
  std::lock_guard lock(shown.mu);
  auto it = shown.by_label.find(label);
  // The directory of the stored canonical path, so the save dialogs open next to the shown file.
  return it == shown.by_label.end() ? std::string() : platform::path_dir(it->second);
}

std::string size_text(std::uint64_t bytes) {
  // to_chars, not printf: GTK sets the user's locale at start, and the text keeps its "."
  // under a locale whose decimal mark is a comma.
  char buf[64];
  // Sizes from 2^30 bytes up are shown in GB with one decimal, and smaller ones in whole MB:
  // 5,242,880 gives "5 MB", and whole_read_limit gives "512 MB".
  bool gb = bytes >= 1'073'741'824ull;
  double value = static_cast<double>(bytes) / (gb ? 1'073'741'824.0 : 1'048'576.0);
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, gb ? 1 : 0).ptr;
  return std::string(buf, end) + (gb ? " GB" : " MB");
}

std::string read_error_text(int os_error) {
  SysError e{os_error};
  // Not-found and access-denied become fixed sentences, and any other code gets the system's own
  // text after could_not_read_text.
  if (e.not_found()) return not_there_text;
  if (e.access_denied()) return access_denied_text;
  return platform::could_not_read_text + e.text();
}

std::string file_bytes_header(const std::string& path, std::uint64_t size) {
  std::string json;
  // If building or writing the JSON throws, the header falls back to "{}", so the packet keeps its
  // shape.
  try {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["name"] = platform::path_name(path);
    j["dir"] = platform::path_dir(path);
    j["size"] = size;
    json = fw::write_json(j);
  } catch (const std::exception&) {
    json = "{}";
  }
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(json.size());
  // The length is written little-endian: a 300-byte JSON gives the bytes 0x2C 0x01 0x00 0x00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + json;
}

namespace {

// Measures the opened file and opens it for a whole, head or tail read.
ReadResult open_for_read(const std::string& path, const platform::OpenedPath& file) {
  // The record shares the reopened file, so no bytes are read here; they are read when the reply
  // sends the span.
  SysError err;
  auto info = file.info(&err);
  if (!info) return read_error_text(err.code);
  if (info->is_dir) return std::string(is_folder_text);
  auto reading = file.reopen_for_reading(&err);
  if (!reading) return read_error_text(err.code);
  ReadRecord rec;
  rec.path = path;
  rec.name = platform::path_name(path);
  rec.dir = platform::path_dir(path);
  rec.size = info->size;
  rec.bytes.file = std::make_shared<const platform::ReadFile>(std::move(*reading));
  return rec;
}

ReadResult read_part(const std::string& path, const platform::OpenedPath& file, std::uint64_t limit,
                     bool from_end) {
  auto opened = open_for_read(path, file);
  if (auto* rec = std::get_if<ReadRecord>(&opened)) {
    // Clamped to the file size: a 100 MiB file read from the end with a 64 MiB limit gives offset
    // 36 MiB and length 64 MiB, and a 10-byte file gives offset 0 and length 10.
    rec->bytes.length = std::min(limit, rec->size);
    rec->bytes.offset = from_end ? rec->size - rec->bytes.length : 0;
  }
  return opened;
}

}  // namespace

ReadResult read_whole(const std::string& path, const platform::OpenedPath& file) {
  SysError err;
  auto info = file.info(&err);
  if (!info) return read_error_text(err.code);
  if (info->is_dir) return std::string(is_folder_text);
  // The size is checked before reopening, so an oversized file costs only a stat; after that, the
  // limit passed to read_part covers the whole file.
  if (info->size > whole_read_limit)
    return "That file is " + size_text(info->size) +
           ". Vorn reads a document into memory to show it,              and will not read one "
           "larger than " +
           size_text(whole_read_limit) + ".";
  return read_part(path, file, whole_read_limit, false);
}

ReadResult read_head(const std::string& path, const platform::OpenedPath& file, std::uint64_t limit) {
  return read_part(path, file, limit, false);
}
ReadResult read_tail(const std::string& path, const platform::OpenedPath& file, std::uint64_t limit) {
  return read_part(path, file, limit, true);
}

fw::Reply pack_file_bytes(ReadRecord&& rec) {
  return fw::Reply::raw(Bytes::copy_of(file_bytes_header(rec.path, rec.size)), std::move(rec.bytes));
}

static fw::Reply reply_of(ReadResult&& r) {
  if (auto* text = std::get_if<std::string>(&r)) return fw::Reply::fail(*text);
  return pack_file_bytes(std::move(std::get<ReadRecord>(r)));
}

// Steps shared by open_file and choose_file once the file may be read.
static fw::Reply read_for_page(const std::string& path, const platform::OpenedPath& file,
                               std::optional<std::uint64_t> limit, bool from_end) {
  // No limit means a whole read, which refuses files over 512 MiB; a given limit is capped, so
  // asking for 100 MiB reads 64 MiB.
  if (!limit) return reply_of(read_whole(path, file));
  std::uint64_t n = std::min(*limit, head_tail_limit);
  return reply_of(from_end ? read_tail(path, file, n) : read_head(path, file, n));
}

// The last entry the path names, as it is spelled there (trailing slashes kept: a file named
// with one is no file); empty when the path is only slashes.
static std::string last_entry(const std::string& path) {
  // Trailing slashes are skipped only to find the start: "/a/b/" gives "b/", "b" gives "b", and
  // "///" gives "".
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  std::size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

fw::Reply cmd_open_file(fw::Call& call, FileState& st) {
  std::string path = arg_path(call, "path");
  auto limit = opt_u64(call, "limit");
  bool from_end = opt_bool(call, "fromEnd").value_or(false);
  auto opened = open_allowed(st.allowed, path, st.hooks);
  if (auto* refused = std::get_if<std::string>(&opened)) return fw::Reply::fail(*refused);
  // Recorded before the read, so the window counts as showing the file even when the read then
  // fails.
  record_shown(st.shown, call.window.label, std::get<AllowedFile>(opened).canonical);
  return read_for_page(path, std::get<AllowedFile>(opened).file, limit, from_end);
}

fw::Reply cmd_choose_file(fw::Call& call, FileState& st) {
  std::string path = arg_path(call, "path");
  auto limit = opt_u64(call, "limit");
  bool from_end = opt_bool(call, "fromEnd").value_or(false);
  // The file the user picked is the file opened here: it is allowed, and read, as opened.
  auto file = platform::OpenedPath::open(path, nullptr);
  // The hook fires only when the open succeeded.
  if (file) step(st.hooks.opened);
  auto info = file ? file->info(nullptr) : std::nullopt;
  if (!info || !info->is_file) return fw::Reply::fail(not_a_file_text);
  // When no canonical path can be had, the file is still read but is neither allowed nor recorded
  // as shown.
  if (auto canonical = file->canonical(nullptr)) {
    allow_canonical(st.allowed, *canonical);
    record_shown(st.shown, call.window.label, *canonical);
  }
  return read_for_page(path, *file, limit, from_end);
}

fw::Reply cmd_peek_file(fw::Call& call, FileState& st) {
  std::string path = arg_path(call, "path");
  // A missing limit and any larger one both become 8 MiB.
  std::uint64_t n = std::min(opt_u64(call, "limit").value_or(peek_limit), peek_limit);
  auto opened = open_allowed(st.allowed, path, st.hooks);
  if (auto* allowed = std::get_if<AllowedFile>(&opened)) return reply_of(read_head(path, allowed->file, n));
  // Else an entry of a listed folder: the folder is opened and decided on, and the entry is
  // taken from that very folder.
  std::string parent = platform::path_dir(path);
  // A path with no parent cannot name a folder entry and is refused.
  auto folder = parent.empty() ? std::nullopt : open_browsed(st.browsed, parent, st.hooks);
  if (!folder) return fw::Reply::fail(not_in_open_folder_text);
  SysError err;
  // The entry is opened by name relative to the already-checked folder handle, not through the
  // full path again.
  auto entry = folder->open_entry(last_entry(path), &err);
  if (!entry) return fw::Reply::fail(read_error_text(err.code));
  return reply_of(read_head(path, *entry, n));
}

fw::Reply cmd_read_range(fw::Call& call, FileState& st) {
  std::string path = arg_path(call, "path");
  std::uint64_t offset = arg_u64(call, "offset");
  std::uint64_t length = arg_u64(call, "length");
  auto opened = open_allowed(st.allowed, path, st.hooks);
  if (auto* refused = std::get_if<std::string>(&opened)) return fw::Reply::fail(*refused);
  const platform::OpenedPath& file = std::get<AllowedFile>(opened).file;
  SysError err;
  auto info = file.info(&err);
  if (!info) return fw::Reply::fail(read_error_text(err.code));
  // An offset at or past the end answers an empty reply rather than an error.
  if (offset >= info->size) return fw::Reply::raw(Bytes());
  // The count is clamped by the request, the rest of the file and the cap: size 1000, offset 900,
  // length 500 gives 100.
  std::uint64_t count = std::min({length, info->size - offset, range_limit});
  auto reading = file.reopen_for_reading(&err);
  if (!reading) return fw::Reply::fail(read_error_text(err.code));
  return fw::Reply::raw(Bytes(), {std::make_shared<const platform::ReadFile>(std::move(*reading)), offset, count});
}

fw::Reply cmd_file_size(fw::Call& call, FileState& st) {
  std::string path = arg_path(call, "path");
  auto opened = open_allowed(st.allowed, path, st.hooks);
  if (auto* refused = std::get_if<std::string>(&opened)) return fw::Reply::fail(*refused);
  SysError err;
  auto info = std::get<AllowedFile>(opened).file.info(&err);
  if (!info) return fw::Reply::fail(read_error_text(err.code));
  return fw::Reply::json(info->size);
}

fw::Reply cmd_launch_file(fw::Call& call, FileState& st) {
  // The entry is consumed under the lock, so a second call answers null until relaunch_shown fills
  // it again.
  std::lock_guard lock(st.launch.mu);
  auto it = st.launch.by_label.find(call.window.label);
  if (it == st.launch.by_label.end()) return fw::Reply::null();
  std::string path = std::move(it->second);
  st.launch.by_label.erase(it);
  // Kept for a page that dies before it shows the file: its reload is handed it again.
  st.launch.handed[call.window.label] = path;
  return fw::Reply::json(path);
}

void relaunch_shown(FileState& st, const std::string& label) {
  std::string shown;
  {
    // The shown lock is released before the launch lock is taken, so this function never holds
    // both mutexes at once.
    std::lock_guard lock(st.shown.mu);
    if (auto it = st.shown.by_label.find(label); it != st.shown.by_label.end()) shown = it->second;
  }
  std::lock_guard lock(st.launch.mu);
  // A shown file takes precedence over the handed one, and when neither exists an unasked start
  // file is left as it is.
  if (!shown.empty()) {
    st.launch.by_label[label] = shown;
  } else if (auto it = st.launch.handed.find(label); it != st.launch.handed.end()) {
    st.launch.by_label[label] = it->second;
  }
}

}  // namespace vorn
