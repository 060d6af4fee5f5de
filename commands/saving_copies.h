#pragma once
// Saving copies: the page makes a copy's bytes, the host writes them where the user wants them,
// in one call or through the staged copy that pieces fill first.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/channel.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/opened_path.h"

namespace vorn {

struct FileState;

// An entry of save_panel's `formats`.
struct Format {
  std::string label, ext;
};
struct PanelChoice {
  std::string path;
  std::size_t format = 0;
};

// The remembered save path, and the dialogs that choose where a copy goes (given by start-up;
// tests give fakes).
struct SaveCopies {
  std::mutex mu;
  std::optional<std::string> chosen;
  // The native save dialog, shown with the suggested name and its filters; `answer` gets the
  // chosen path or nothing, later and on any thread. Nothing waits for the user meanwhile.
  using Answer = std::function<void(std::optional<std::string> chosen)>;
  std::function<void(const fw::SaveDialogOptions& options, Answer answer)> dialog;
  // A platform save panel; this system offers none, so when unset it answers nothing.
  std::function<std::optional<PanelChoice>(const std::vector<Format>& formats, const std::string& name)> panel;
};

inline constexpr std::size_t copy_name_max_bytes = 240;
inline constexpr std::size_t filter_ext_max_bytes = 8;

// The native save dialog's title.
inline constexpr const char* save_copy_title = "Save a copy";
inline constexpr const char* no_copy_text = "no copy to save";
inline constexpr const char* no_piece_text = "no piece";
inline constexpr const char* cancelled_reason = "cancelled";
inline constexpr const char* name_reason = "name";
inline constexpr const char* folder_reason = "folder";
inline constexpr const char* exists_reason = "exists";

// The SaveOutcome records.
fw::Json outcome_saved(const std::string& path);
fw::Json outcome_failed(const std::string& reason);

// The name the native dialog suggests: the decoded header or "copy", after its last "/" or
// "\", without control characters.
std::string clean_copy_name(const std::optional<std::string>& header);
// The extension of a cleaned name when it is 1 to 8 bytes long.
std::optional<std::string> copy_extension(const std::string& name);
// Whether save_copy_in takes the name.
bool copy_name_ok(const std::string& name);

// Puts a copy at `dest`: the bytes, or for a staged save the staged copy at `staged` (which is
// used up either way; an empty path when there is none). The file that was there stays whole
// until the new one is complete.
bool put_copy(const platform::Bytes& bytes, const std::optional<std::string>& staged, const std::string& dest,
              platform::SysError* err);
// Puts a copy under `name` in a folder opened once, never following a link out of it. Without
// `replace` the last step refuses a name taken meanwhile (EEXIST), and a staged copy then
// stays for another try; otherwise it is used up, as by put_copy.
bool put_copy_in(const platform::OpenedPath& folder, const std::string& name, bool replace,
                 const platform::Bytes& bytes, const std::optional<std::string>& staged,
                 const std::function<void()>& before_final, platform::SysError* err);

fw::Reply cmd_copy_piece(fw::Call& call, FileState& st);
fw::Reply cmd_copy_discard(fw::Call& call, FileState& st);
fw::Reply cmd_save_copy(fw::Call& call, FileState& st);
fw::Reply cmd_save_copy_in(fw::Call& call, FileState& st);
fw::Reply cmd_save_panel(fw::Call& call, FileState& st);
fw::Reply cmd_write_chosen(fw::Call& call, FileState& st);

}  // namespace vorn
