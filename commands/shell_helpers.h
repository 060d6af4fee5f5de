#pragma once
// Commands that hand a file or a choice to the desktop (show a file in the file manager, its
// properties, the colour chooser, keeping awake) or answer the page's questions about the
// machine, and the fixed answers of commands that exist for other systems.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/channel.h"

namespace vorn {

struct Allowed;
struct FileState;

inline constexpr const char* not_opened_by_vorn_text = "not a file Vorn opened";
inline constexpr const char* no_properties_text = "Windows would not show its properties";
inline constexpr const char* other_systems_only_text = "not on this system";
inline constexpr const char* no_default_apps_settings_text = "This desktop has no settings for default apps.";
inline constexpr const char* awake_application = "Vorn Viewer";
inline constexpr const char* awake_reason = "Vorn is converting a file";
inline constexpr std::uint32_t default_colour = 0x2c6e49;
inline constexpr std::uint64_t unknown_memory = 4'503'599'627'370'496;  // 2^52
// The address of the other system's default-apps settings, opened here as the desktop's own.
inline constexpr const char* default_apps_address = "ms-settings:defaultapps";

// What these commands ask of the desktop. `system_desktop` gives the real one; tests give fakes.
struct Desktop {
  std::function<bool(const std::string& path)> show_in_file_manager;
  std::function<bool(const std::string& path)> show_properties;
  // The opener, for showing a folder when no file manager answers; false with the reason.
  std::function<bool(const std::string& folder, std::string* error)> open_folder;
  std::function<void(const std::string& label, std::uint32_t initial,
                     std::function<void(std::optional<std::uint32_t>)> answer)>
      colour_dialog;
  std::function<std::uint64_t()> physical_memory;
  // Keeps the desktop awake until the answer is dropped; null when nothing took it.
  std::function<std::shared_ptr<void>()> hold_awake;
};
Desktop system_desktop();

// Whether the page wants the desktop kept awake, and the hold that does it. One job at a time
// brings the hold in line with the wish, so calls never wait on the bus nor overtake each other.
struct AwakeHold {
  std::mutex mu;
  bool wanted = false;
  bool settling = false;
  std::shared_ptr<void> held;
};

struct ShellState {
  Desktop desktop = system_desktop();
  AwakeHold awake;
};

// The outer file of an archive address ("outer.zip::inner.txt::..."), or the whole text.
std::string outer_file(const std::string& path);

// The file the user opened that `path` names: its canonical path, or the sentence to answer.
// The one place where these commands decide whether a path is theirs to show.
struct OpenedFile {
  std::optional<std::string> canonical;
  std::string error;
};
OpenedFile opened_outer_file(Allowed& allowed, const std::string& path);

// The colour the dialog starts at: `initial` without its leading "#"s when that is six
// hexadecimal digits, else the default.
std::uint32_t starting_colour(const std::optional<std::string>& initial);
// "#rrggbb" in lower case.
std::string colour_text(std::uint32_t rgb);

// Brings the hold in line with the wish; for the blocking pool. Releases the hold at exit too.
void settle_awake(ShellState& shell);
void release_awake(ShellState& shell);

// Opens the desktop's default-applications settings; an error text when none is installed.
std::optional<std::string> open_default_apps_settings();

fw::Reply cmd_show_in_folder(fw::Call& call, FileState& st);
fw::Reply cmd_file_properties(fw::Call& call, FileState& st);
fw::Reply cmd_choose_colour(fw::Call& call, FileState& st);
fw::Reply cmd_film_ceiling(fw::Call& call, FileState& st);
fw::Reply cmd_hold_awake(fw::Call& call, FileState& st);
fw::Reply cmd_system_picture(fw::Call& call, FileState& st);
fw::Reply cmd_android_pending(fw::Call& call, FileState& st);
fw::Reply cmd_android_take(fw::Call& call, FileState& st);

}  // namespace vorn
