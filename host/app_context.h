#pragma once
// Who the program is, the window it opens first, the page's security policy and which windows
// may use the framework's own commands. Fixed at build time; built once, then only read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace vorn {

struct WindowEntry {
  std::string label;
  std::string page;
  std::string title;
  int width, height, min_width, min_height;
  std::string browser_arguments;  // read from the settings and kept; the web view takes none
  bool decorated;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<WindowEntry> windows;  // exactly one: "main"
  std::string csp;                   // with the page's script hashes in script-src
  std::vector<std::string> open_url_patterns;
  std::vector<std::uint8_t> icon_rgba;  // 16 × 16, RGBA
  int icon_size;
};

inline constexpr std::string_view product_name = "Vorn Viewer";
inline constexpr std::string_view version = "2.9.0";
inline constexpr std::string_view identifier = platform::program_identifier;
inline constexpr std::string_view package_name = platform::program_package_name;

// The policy as written, before the build's script hashes are added.
inline constexpr std::string_view base_csp =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob: "
    "http://vorodider.orovozevo vorarerav:; worker-src 'self' blob:; connect-src 'self' ipc: "
    "http://ipc.localhost";

// Adds the hashes to the script-src directive.
std::string csp_with_hashes(std::string_view csp, const std::vector<std::string>& hashes);
AppContext build_context();
const AppContext& context();  // built on first use
// Windows labelled "main" or "vorn-*" may use the framework's own commands.
bool framework_commands_allowed(std::string_view label);
const WindowEntry* find_window_entry(const AppContext& ctx, std::string_view label);
using platform::program_data_folder;

}  // namespace vorn
