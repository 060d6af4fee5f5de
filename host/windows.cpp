#include "host/windows.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "commands/arguments.h"
#include "host/host_state.h"
#include "host/registry_store.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vorn {

static std::string hex_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

Look compute_look(const LookSource& src) {
  Look look;
  look.backdrop = src.mica ? "mica" : "solid";
  if (!src.mica) {
    auto prevalence = src.read_dword(dwm_key, "ColorPrevalence");
    auto colour = src.read_dword(dwm_key, "AccentColor");
    if (prevalence == 1u && colour)
      look.accent = hex_colour(*colour & 0xFF, (*colour >> 8) & 0xFF, (*colour >> 16) & 0xFF);
  }
  if (auto bytes = src.read_binary(accent_key, "AccentPalette", 64)) {
    std::size_t n = std::min<std::size_t>(64, bytes->size());
    for (std::size_t g = 0; g < 7 && (g + 1) * 4 <= n; ++g) {
      if (g) look.palette += ",";
      look.palette += hex_colour((*bytes)[g * 4], (*bytes)[g * 4 + 1], (*bytes)[g * 4 + 2]);
    }
  }
  return look;
}

static std::string js_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    out += c;
  }
  return out + "'";
}

std::string look_script(const Look& look) {
  return "(function () {\n"
         "  var backdrop = " + js_text(look.backdrop) + ", accent = " + js_text(look.accent) +
         ", palette = " + js_text(look.palette) + ";\n"
         "  window.__vornWindowsAccent = palette ? palette.split(',') : null;\n"
         "  function apply() {\n"
         "    var root = document.documentElement;\n"
         "    if (!root) return;\n"
         "    root.dataset.backdrop = backdrop;\n"
         "    if (accent) {\n"
         "      root.dataset.wintitle = 'accent';\n"
         "      root.style.setProperty('--win-title', accent);\n"
         "    }\n"
         "  }\n"
         "  apply();\n"
         "  document.addEventListener('readystatechange', apply);\n"
         "})();\n";
}

std::uint32_t solid_background(const LookSource& src) {
  return src.read_dword(personalize_key, "AppsUseLightTheme") == 0u ? dark_background : 0xF3F3F3;
}

namespace {
std::once_flag data_folder_once;
std::optional<std::string> data_folder;
}  // namespace

void set_local_data_folder(const std::string& folder) {
  std::call_once(data_folder_once, [&] { data_folder = folder; });
}

std::optional<std::string> local_data_folder() {
  // Filled once during set-up, before any window exists; read-only afterwards.
  return data_folder;
}

bool is_elevated() {
  static const bool elevated = platform::running_as_admin();
  return elevated;
}

fw::WindowOptions window_look(fw::WindowOptions o, const LookSource& src) {
  Look look = compute_look(src);
  o.init_script = look_script(look);
  if (is_elevated()) {
    if (auto folder = local_data_folder()) o.data_folder = platform::join_path(*folder, "Elevated");
  }
  // There is no Mica here: the window and its web view get the solid colour of the theme.
  o.background = solid_background(src);
  o.dark = o.background == dark_background;
  return o;
}

LookSource registry_look_source() {
  LookSource s;
  s.read_dword = [](const std::string& key, const std::string& name) -> std::optional<std::uint32_t> {
    auto v = user_registry().query(key, name);
    return v ? v->as_dword() : std::nullopt;
  };
  s.read_binary = [](const std::string& key, const std::string& name,
                     std::size_t max) -> std::optional<std::vector<std::uint8_t>> {
    auto v = user_registry().query(key, name);
    if (!v || v->type != platform::RegType::binary || v->data.size() > max) return std::nullopt;
    return v->data;
  };
  return s;
}

fw::WindowOptions options_for(const WindowEntry& e) {
  fw::WindowOptions o;
  o.label = e.label;
  o.page = e.page;
  o.title = e.title;
  o.width = e.width;
  o.height = e.height;
  o.min_width = e.min_width;
  o.min_height = e.min_height;
  o.decorated = e.decorated;
  return o;
}

std::variant<std::string, std::string> open_window(HostState& state, const std::optional<std::string>& path) {
  static std::atomic<std::uint64_t> counter{2};
  std::string label = "vorn-" + std::to_string(counter.fetch_add(1));
  if (path && platform::is_existing_file(*path)) {
    allow_path(state.files.allowed, *path);
    record_launch(state.files.launch, label, *path);
  }
  WindowEntry entry = context().windows.front();
  entry.label = label;
  if (auto err = fw::build_window(window_look(options_for(entry), registry_look_source())))
    return std::variant<std::string, std::string>(std::in_place_index<1>, "A new window could not be opened: " + *err);
  return std::variant<std::string, std::string>(std::in_place_index<0>, label);
}

fw::Reply cmd_new_window(fw::Call& call, HostState& state) {
  auto path = opt_path(call, "path");
  auto opened = state.windows.open_window(path);
  if (opened.index() == 1) return fw::Reply::fail(std::get<1>(opened));
  return fw::Reply::null();
}

}  // namespace vorn
