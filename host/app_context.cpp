#include "host/app_context.h"

#include <mutex>

#include "framework/permissions.h"
#include "host/page_files.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace vorn {

std::string csp_with_hashes(std::string_view csp, const std::vector<std::string>& hashes) {
  std::string out(csp);
  if (hashes.empty()) return out;
  auto pos = out.find("script-src ");
  if (pos == std::string::npos) return out;
  auto end = out.find(';', pos);
  if (end == std::string::npos) end = out.size();
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  out.insert(end, extra);
  return out;
}

// The program's mark for windows that have not been given the page's own icon: a rounded
// square in the accent blue with a white V.
static std::vector<std::uint8_t> default_icon() {
  constexpr int n = 16;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      bool corner = (x == 0 || x == n - 1) && (y == 0 || y == n - 1);
      if (corner) continue;
      std::uint8_t* p = &px[(y * n + x) * 4];
      // The V: two strokes meeting at the bottom middle.
      int left = 3 + (y - 3) / 2, right = 12 - (y - 3) / 2;
      bool stroke = y >= 3 && y <= 12 && (x == left || x == left + 1 || x == right || x == right - 1);
      if (stroke) { p[0] = p[1] = p[2] = 255; }
      else { p[0] = 0x00; p[1] = 0x78; p[2] = 0xd4; }
      p[3] = 255;
    }
  }
  return px;
}

AppContext build_context() {
  AppContext c;
  c.product_name = std::string(product_name);
  c.version = std::string(version);
  c.identifier = std::string(identifier);
  c.package_name = std::string(package_name);
  c.description = "Vorn Viewer — a read-only reader for documents";
  c.windows.push_back({"main", "index.html", "Vorn", 1180, 860, 480, 360,
                       "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                       "--enable-blink-features=AudioVideoTracks",
                       false});
  c.csp = csp_with_hashes(base_csp, page_script_hashes());
  c.open_url_patterns = {"https://*", "http://*", "mailto:*", "ms-settings:*"};
  c.icon_rgba = default_icon();
  c.icon_size = 16;
  return c;
}

const AppContext& context() {
  static const AppContext c = build_context();
  return c;
}

bool framework_commands_allowed(std::string_view label) {
  return label == "main" || fw::glob_match("vorn-*", label);
}

const WindowEntry* find_window_entry(const AppContext& ctx, std::string_view label) {
  for (const auto& w : ctx.windows)
    if (w.label == label) return &w;
  return nullptr;
}


}  // namespace vorn
