#include "e2e/page_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

const char* const page_helpers = R"(
  const rect = (selector) => {
    const e = typeof selector === 'string' ? document.querySelector(selector) : selector;
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  };
  const waitFor = async (cond, what, ms = 120000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await cond();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // Fields given as a function are measured until two frames agree: the first layout of a
  // sheet may still move once its fonts are settled.
  const at = async (name, fields) => {
    let value = typeof fields === 'function' ? fields() : fields || {};
    if (typeof fields === 'function') {
      await document.fonts.ready;
      for (let i = 0; i < 100; i++) {
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)));
        const again = fields();
        if (JSON.stringify(again) === JSON.stringify(value)) break;
        value = again;
      }
    }
    return log(Object.assign({ at: name }, value));
  };
)";

Json wait_at(const Viewer& v, const std::string& name, std::chrono::milliseconds timeout) {
  Json found;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const Json& r : v.results()) {
      if (r.is_object() && r.value("at", "") == name) return r;
      if (r.is_object() && r.contains("fail")) return r;
    }
    std::this_thread::sleep_for(50ms);
  }
  return found;
}

static std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string program_window(const Viewer& v) {
  std::string id;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (id.empty() && std::chrono::steady_clock::now() < end) {
    Shell found = sh("xdotool search --all --onlyvisible --pid " + std::to_string(v.pid()) + " --name 'Vorn$' 2>/dev/null");
    id = found.output.substr(0, found.output.find('\n'));
    if (id.empty()) std::this_thread::sleep_for(50ms);
  }
  return id;
}

static std::string first_shown(const std::string& pattern) {
  Shell found = sh("xdotool search --onlyvisible --name " + quoted(pattern) + " 2>/dev/null");
  return found.output.substr(0, found.output.find('\n'));
}

std::string shown_window(const std::string& title_pattern, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string id = first_shown(title_pattern);
  while (id.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    id = first_shown(title_pattern);
  }
  return id;
}

bool window_gone(const std::string& title_pattern, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!first_shown(title_pattern).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Point window_origin(const std::string& window) {
  Shell g = sh("xdotool getwindowgeometry --shell " + window);
  Point p;
  std::size_t x = g.output.find("X="), y = g.output.find("Y=");
  if (x == std::string::npos || y == std::string::npos) throw std::runtime_error("no geometry: " + g.output);
  p.x = std::stoi(g.output.substr(x + 2));
  p.y = std::stoi(g.output.substr(y + 2));
  return p;
}

Area window_area(const std::string& id) {
  Area a{.id = id};
  std::istringstream in(sh("xwininfo -id " + id).output);
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char* key, int* out) {
      if (auto at = line.find(key); at != std::string::npos) *out = std::atoi(line.c_str() + at + std::strlen(key));
    };
    value("Absolute upper-left X:", &a.x);
    value("Absolute upper-left Y:", &a.y);
    value("Width:", &a.width);
    value("Height:", &a.height);
  }
  return a;
}

void desktop_look(const Sandbox& box, bool dark) {
  box.write("data/com.brevak.vornviewer/registry.json",
            Json{{"software\\microsoft\\windows\\currentversion\\themes\\personalize",
                  {{"name", "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"},
                   {"values", {{"appsuselighttheme", {{"name", "AppsUseLightTheme"}, {"type", "REG_DWORD"},
                                                      {"data", dark ? "00000000" : "01000000"}}}}}}}}
                .dump());
}

void click(const std::string& window, const Json& rect, double fx, double fy) {
  if (!rect.is_array() || rect.size() != 4) throw std::runtime_error("not a rect: " + rect.dump());
  Point o = window_origin(window);
  int x = o.x + rect[0].get<int>() + static_cast<int>(rect[2].get<int>() * fx);
  int y = o.y + rect[1].get<int>() + static_cast<int>(rect[3].get<int>() * fy);
  Shell s = sh("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1 2>&1");
  if (s.status != 0) throw std::runtime_error("xdotool: " + s.output);
}

void keys(const std::string& names) {
  Shell s = sh("xdotool key --clearmodifiers " + names + " 2>&1");
  if (s.status != 0) throw std::runtime_error("xdotool: " + s.output);
}

void type(const std::string& text) {
  Shell s = sh("xdotool type --clearmodifiers --delay 20 " + quoted(text) + " 2>&1");
  if (s.status != 0) throw std::runtime_error("xdotool: " + s.output);
}

// The screen as the display shows it: one plain read of the root window, as ImageMagick's
// import makes it (a P6 picture). Not xwd's dump of the root: where windows use another visual
// than the root's (the toolkit picks its own), xwd pieces the picture together window by
// window, and where one window of a program lies wholly over another of the same visual (a
// tooltip over its window) it reads that spot from the lower one, which the server gives back
// black.
static Screenshot screen_picture() {
  std::string ppm = sh("import -window root -depth 8 ppm:- 2>/dev/null").output;
  std::istringstream in(ppm);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || width <= 0 || height <= 0) throw std::runtime_error("no picture of the screen");
  std::size_t at = static_cast<std::size_t>(in.tellg());
  if (ppm.size() < at + static_cast<std::size_t>(width) * height * 3) throw std::runtime_error("short picture of the screen");
  Screenshot shot;
  shot.width = width;
  shot.height = height;
  shot.pixels.resize(static_cast<std::size_t>(width) * height);
  const auto* p = reinterpret_cast<const std::uint8_t*>(ppm.data() + at);
  for (std::size_t i = 0; i < shot.pixels.size(); ++i, p += 3) shot.pixels[i] = p[0] << 16 | p[1] << 8 | p[2];
  return shot;
}

// xwd's dump of one window: a big-endian header of 25 words (the window's name after it), the
// colour map, then the rows of 24- or 32-bit pixels in the server's byte order.
Screenshot screenshot(const std::string& window) {
  if (window.empty()) return screen_picture();
  Shell dump = sh("xwd -silent -id " + window);
  const std::string& b = dump.output;
  auto word = [&](std::size_t i) {
    std::size_t at = i * 4;
    if (at + 4 > b.size()) throw std::runtime_error("short xwd dump");
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3]));
  };
  std::uint32_t header = word(0), width = word(4), height = word(5), order = word(7), bits = word(11),
                line = word(12), red = word(14), green = word(15), blue = word(16), colours = word(19);
  if ((bits != 32 && bits != 24) || red != 0xFF0000 || green != 0xFF00 || blue != 0xFF)
    throw std::runtime_error("unexpected xwd pixel format: " + std::to_string(bits) + " bits per pixel");
  const std::uint32_t step = bits / 8;
  std::size_t data = header + colours * 12;
  if (data + static_cast<std::size_t>(line) * height > b.size()) throw std::runtime_error("short xwd image");
  Screenshot shot;
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  shot.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(b.data() + data + y * line + x * step);
      // Least significant byte first: blue, green, red; else the other way round.
      std::uint32_t v = order == 0 ? (p[0] | p[1] << 8 | p[2] << 16)
                                   : (step == 4 ? (p[1] << 16 | p[2] << 8 | p[3]) : (p[0] << 16 | p[1] << 8 | p[2]));
      shot.pixels[static_cast<std::size_t>(y) * width + x] = v;
    }
  return shot;
}

int brightness(std::uint32_t rgb) {
  return static_cast<int>((((rgb >> 16) & 0xFF) * 299 + ((rgb >> 8) & 0xFF) * 587 + (rgb & 0xFF) * 114) / 1000);
}

}  // namespace e2e
