#pragma once
// Where the program keeps things on this system.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The names of the program's own folders.
inline constexpr std::string_view program_identifier = "com.brevak.vornviewer";
inline constexpr std::string_view program_package_name = "vorn-viewer";

// $LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share; none when nothing resolves.
std::optional<std::string> local_app_data();
// $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::string> roaming_app_data();
// The desktop's own folders: $XDG_DATA_HOME, else $HOME/.local/share; $XDG_CONFIG_HOME, else
// $HOME/.config. None when neither resolves.
std::optional<std::string> xdg_data_home();
std::optional<std::string> xdg_config_home();
// $TMPDIR, else /tmp.
std::string temp_dir();
std::optional<std::string> home_dir();
// The folder of the running executable, and its full path.
std::string executable_path();
std::string executable_dir();
// A private folder for this user's sockets and locks: $XDG_RUNTIME_DIR, else /tmp/vorn-<uid>
// (made 0700). Either is refused when it is not a folder this user owns. Empty when none can
// be had.
std::string runtime_dir();
bool make_dirs(const std::string& path, unsigned mode = 0755);
// The program's folder under the local application data, else "vorn-viewer" in the temporary
// folder when there is no local application data (the registry store, updates, decoders,
// OpenH264). That one is made private to this user; when another user holds the name, a folder
// of this user's own beside it ("vorn-viewer-" and hexadecimal digits) is made and kept.
std::string program_data_folder();

}  // namespace platform
