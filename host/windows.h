#pragma once
// Windows after the first, and every window's look: the backdrop, the system's accent colours
// and an initialization script that tells the page about them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "host/app_context.h"

namespace vorn {

struct HostState;

// Where the look's system values come from (the registry stand-in, or a test's fake).
struct LookSource {
  std::function<std::optional<std::uint32_t>(const std::string& key, const std::string& name)> read_dword;
  // The value's bytes when it is REG_BINARY and fits `max` bytes.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::string& key, const std::string& name,
                                                         std::size_t max)>
      read_binary;
  bool mica = false;  // never on this system
};

struct Look {
  std::string backdrop;  // "mica" or "solid"
  std::string accent;    // "#rrggbb" or empty
  std::string palette;   // up to seven colours joined with ",", or empty
};

inline constexpr const char* dwm_key = "Software\\Microsoft\\Windows\\DWM";
inline constexpr const char* accent_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Accent";
inline constexpr const char* personalize_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

Look compute_look(const LookSource& source);
std::string look_script(const Look& look);
inline constexpr std::uint32_t dark_background = 0x202020;
std::uint32_t solid_background(const LookSource& source);  // 0xRRGGBB
// Applies the look and the web data folder to a window's options.
fw::WindowOptions window_look(fw::WindowOptions options, const LookSource& source);
LookSource registry_look_source();

bool is_elevated();
// The program's folder under the local application-data folder, when it resolves.
void set_local_data_folder(const std::string& folder);
std::optional<std::string> local_data_folder();

fw::WindowOptions options_for(const WindowEntry& entry);
// Opens a further window, "vorn-" and a number from 2; answers its label or the user's text.
std::variant<std::string, std::string> open_window(HostState& state, const std::optional<std::string>& path);

fw::Reply cmd_new_window(fw::Call& call, HostState& state);

}  // namespace vorn
