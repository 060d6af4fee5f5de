#pragma once
// The program as this user's handler of file types. The association keys live in the registry
// stand-in; the same choice is made real on the desktop by a desktop entry for the program and
// the user's default applications (mimeapps.list), keeping each default that was there before
// and giving it back on release. Which extensions are the program's is the desktop's own
// answer: the default application of each extension's MIME type, what a double click opens, when
// the user's default applications set it for that very type (text/markdown opened with the
// program only because text/plain is, is not taken).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/channel.h"

namespace platform {
class Registry;
}

namespace vorn {

struct FileState;

// The answer to the last read, for its list of extensions; emptied by every write.
struct AssocCache {
  std::mutex mu;
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> last;
};

inline constexpr const char* classes_key = "Software\\Classes";
inline constexpr const char* prog_id_prefix = "Vorn.";
inline constexpr const char* document_type_text = "Vorn document";
inline constexpr const char* previous_handler_value = "VornPreviousHandler";
inline constexpr const char* cannot_find_itself_text = "Vorn cannot find itself on disk: ";

// The desktop's side: the program's desktop entry, and where the defaults we replaced are kept:
// in the registry (one value per MIME type, the default it had; empty when it had none), and
// word for word in mimeapps.list itself, as a comment just above the line that took its place,
// so that a lost registry still gives every default back.
inline constexpr const char* desktop_entry_name = "com.brevak.vornviewer.desktop";
inline constexpr const char* kept_defaults_key = "Software\\Vorn\\Desktop defaults";
inline constexpr const char* kept_line_prefix = "# kept by Vorn Viewer: ";

// The command and icon texts of the program's identifier keys.
std::string open_command_text(const std::string& exe);
std::string icon_text(const std::string& exe);

// A value's data as text up to its first zero; nothing when missing or empty. Its type is not
// looked at.
std::optional<std::string> read_reg_default(const platform::Registry& registry, const std::string& key);
std::optional<std::string> read_reg_string(const platform::Registry& registry, const std::string& key,
                                           const std::string& name);
// Whether the desktop opens files of the MIME type with the program as the default set for that
// type, given the types that the user's mimeapps.list sets the program for.
bool desktop_opens_with_us(const std::string& mime_type, const std::set<std::string>& set_to_us);

// The extensions to take, from the names `want` asks for: the names of one MIME type go
// together. A type the desktop opens with the program now stays so only while every name of it
// in `all` is asked for, so that taking the tick off any name gives the type back; any other
// type is taken when any name of it is asked for. Names of no type go as asked.
using TypeOf = std::function<std::optional<std::string>(const std::string& extension)>;
using OursNow = std::function<bool(const std::string& mime_type)>;
std::vector<std::string> wanted_by_type(const std::vector<std::string>& want, const std::vector<std::string>& all,
                                        const TypeOf& type_of, const OursNow& ours_now);

// The extensions of the list that the desktop opens with the program, sorted; a repeated list
// is answered from the cache.
std::vector<std::string> read_associations(AssocCache& cache, const std::vector<std::string>& extensions);
// Takes every extension of `all` that is in `want`, and gives back every other one.
void write_associations(platform::Registry& registry, const std::string& exe, const std::vector<std::string>& want,
                        const std::vector<std::string>& all);

// The MIME types we took from other handlers, with the default each had ("" for none).
using KeptDefaults = std::map<std::string, std::string>;
struct MimeappsEdit {
  std::string text;
  KeptDefaults kept;
};
// Edits the text of a mimeapps.list: takes each MIME type marked true for `desktop_id` and gives
// back each marked false. Taking puts the program in the line the desktop reads (the last for
// the type) and keeps that line just above; giving back puts back every line so kept and takes
// out only lines of the program's own. Every other line stays as it was.
MimeappsEdit edit_mimeapps(std::string_view text, const std::string& desktop_id,
                           const std::map<std::string, bool>& wanted, KeptDefaults kept);
// The program's desktop entry, opening one file with `exe`, for these MIME types.
std::string desktop_entry_text(const std::string& exe, const std::vector<std::string>& mime_types);
// Makes the desktop follow the choice: each MIME type of `all`'s extensions is ours while any of
// its extensions is among `want`. Returns once the desktop's answers say what was written.
void mirror_on_desktop(platform::Registry& registry, const std::string& exe, const std::vector<std::string>& want,
                       const std::vector<std::string>& all);

fw::Reply cmd_assoc_read(fw::Call& call, FileState& st);
fw::Reply cmd_assoc_write(fw::Call& call, FileState& st);

}  // namespace vorn
