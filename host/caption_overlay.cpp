#include "host/caption_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "commands/arguments.h"

namespace vorn {

// ---- the look ----------------------------------------------------------------------------------

namespace {

constexpr const char* look_fields[] = {"ground", "ink", "hover", "hover_ink", "press", "max", "glyph", "stroke"};

// Reading stops at the first mismatch, whose description the call answers.
struct Reader {
  std::string_view key, command;
  [[noreturn]] void fail(const std::string& detail) const {
    throw ArgumentError(argument_error_text(key, command, detail));
  }
  double number(const fw::Json& v) const {
    if (!v.is_number()) fail(mismatch_type(v, "f64"));
    return v.get<double>();
  }
  std::array<double, 4> four(const fw::Json& v) const {
    if (!v.is_array()) fail(mismatch_type(v, "an array of length 4"));
    if (v.size() != 4) fail("invalid length " + std::to_string(v.size()) + ", expected an array of length 4");
    return {number(v[0]), number(v[1]), number(v[2]), number(v[3])};
  }
  ButtonColour colour(const fw::Json& v) const {
    auto c = four(v);
    return {c[0], c[1], c[2], c[3]};
  }
  bool boolean(const fw::Json& v) const {
    if (auto m = mismatch_bool(v); !m.empty()) fail(m);
    return v.get<bool>();
  }
};

}  // namespace

ButtonLook read_look(const fw::Json& v, std::string_view key, std::string_view command) {
  Reader r{key, command};
  const fw::Json* f[8] = {};
  if (v.is_object()) {
    for (int i = 0; i < 8; ++i) {
      auto it = v.find(look_fields[i]);
      if (it == v.end()) r.fail(std::string("missing field `") + look_fields[i] + "`");
      f[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != 8) r.fail("invalid length " + std::to_string(v.size()) + ", expected struct Look with 8 elements");
    for (int i = 0; i < 8; ++i) f[i] = &v[i];
  } else {
    r.fail(mismatch_type(v, "struct Look"));
  }
  ButtonLook look;
  look.ground = r.colour(*f[0]);
  look.ink = r.colour(*f[1]);
  look.hover = r.colour(*f[2]);
  look.hover_ink = r.colour(*f[3]);
  look.press = r.colour(*f[4]);
  look.max = r.boolean(*f[5]);
  look.glyph = r.number(*f[6]);
  look.stroke = r.number(*f[7]);
  return look;
}

ButtonColour over(const ButtonColour& a, const ButtonColour& b) {
  double alpha = b.a * (1 - a.a) + a.a;
  if (alpha <= 0) return {};
  auto mix = [&](double ca, double cb) { return (cb * b.a * (1 - a.a) + ca * a.a) / alpha; };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), alpha};
}

// ---- the picture -------------------------------------------------------------------------------

namespace {

// To the nearest integer, halves away from zero, held in the 32-bit range; not a number is 0.
int nearest(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  r = std::clamp(r, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max()));
  return static_cast<int>(r);
}

std::uint8_t byte(double v, int low) { return static_cast<std::uint8_t>(std::clamp(nearest(v), low, 255)); }

// Whether a pixel is on the outline of the square of side d at (x0, y0), n pixels thick inwards:
// rows y0 + i and y0 + d - 1 - i across the square, columns x0 + i and x0 + d - 1 - i down it,
// for i below n. Asked pixel by pixel, so that no size the page sends makes the work larger than
// the picture.
bool on_outline(std::int64_t x, std::int64_t y, std::int64_t x0, std::int64_t y0, std::int64_t d, std::int64_t n) {
  const std::int64_t dx = x - x0, dy = y - y0;
  auto within = [](std::int64_t v, std::int64_t end) { return v >= 0 && v < end; };
  return (within(dx, d) && (within(dy, n) || within(d - 1 - dy, n))) ||
         (within(dy, d) && (within(dx, n) || within(d - 1 - dx, n)));
}

std::array<std::uint8_t, 4> stored(const ButtonColour& c) {
  double a = std::clamp(c.a, 1.0 / 255.0, 1.0);
  return {byte(c.b * a, 0), byte(c.g * a, 0), byte(c.r * a, 0), byte(a * 255, 1)};
}

}  // namespace

ButtonPlace button_place(const std::optional<std::array<double, 4>>& rect, double scale) {
  ButtonPlace p;
  if (!rect || !((*rect)[2] > 0) || !((*rect)[3] > 0)) return p;
  p.active = true;
  p.left = nearest((*rect)[0] * scale);
  p.top = nearest((*rect)[1] * scale);
  p.width = nearest((*rect)[2] * scale);
  p.height = nearest((*rect)[3] * scale);
  return p;
}

std::vector<std::uint8_t> paint_caption_button(const ButtonLook& look, int width, int height, double scale, bool hover,
                                               bool pressed) {
  if (width < 1 || height < 1 || std::int64_t(width) * height > max_button_pixels) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  ButtonColour ground = pressed ? over(look.press, look.ground) : hover ? over(look.hover, look.ground) : look.ground;
  ButtonColour glyph = over(pressed || hover ? look.hover_ink : look.ink, ground);

  const auto back = stored(ground), ink = stored(glyph);
  // In 64 bits: the page's sizes are held only to the 32-bit range.
  const std::int64_t d = std::max(nearest(look.glyph * scale), 6);
  const std::int64_t n = std::max(nearest(look.stroke * scale), 1);
  const std::int64_t x0 = (width - d) / 2, y0 = (height - d) / 2;
  // The restore glyph: a square in front, and the edges of the one behind it that show.
  const std::int64_t t = std::max(nearest(2 * scale), 2);
  auto on_glyph = [&](std::int64_t x, std::int64_t y) {
    if (!look.max) return on_outline(x, y, x0, y0, d, n);
    return on_outline(x, y, x0, y0 + t, d - t, n) ||
           (y - y0 >= 0 && y - y0 < n && x >= x0 + 2 * t && x <= x0 + d - 1) ||
           (x0 + d - 1 - x >= 0 && x0 + d - 1 - x < n && y >= y0 && y <= y0 + d - 2 * t - 1);
  };
  auto out = bytes.begin();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x, out += 4) {
      const auto& c = on_glyph(x, y) ? ink : back;
      std::copy(c.begin(), c.end(), out);
    }
  return bytes;
}

bool next_pressed(bool pressed, bool hover, PressMode mode) {
  switch (mode) {
    case PressMode::release: return false;
    case PressMode::press: return true;
    case PressMode::keep: return pressed && hover;
  }
  return false;
}

// ---- the command and the pointer ---------------------------------------------------------------

namespace {

void repaint(CaptionSystem& system, const std::string& label, const CaptionOverlay& e) {
  if (!e.active || e.width < 1 || e.height < 1 || !system.paint) return;
  auto picture = paint_caption_button(e.look, e.width, e.height, e.scale, e.hover, e.pressed);
  if (!picture.empty()) system.paint(label, std::move(picture), e.width, e.height);
}

fw::Reply failed(CaptionSystem& system, const std::string& text) {
  if (system.log) system.log(snap_log_prefix + text);
  return fw::Reply::fail(text);
}

}  // namespace

fw::Reply cmd_caption_max(fw::Call& call, CaptionOverlays& overlays) {
  // A malformed call changes nothing.
  std::optional<std::array<double, 4>> rect;
  if (const fw::Json* v = opt_json(call, "rect")) rect = Reader{"rect", call.name}.four(*v);
  std::optional<ButtonLook> look;
  if (const fw::Json* v = opt_json(call, "look")) look = read_look(*v, "look", call.name);

  CaptionSystem& system = overlays.system;
  const std::string& label = call.window.label;
  std::optional<double> scale = system.scale ? system.scale(label) : std::nullopt;
  if (!scale) return failed(system, caption_window_not_found_text);
  if (!(*scale > 0)) scale = 1.0;
  ButtonPlace place = button_place(rect, *scale);

  std::lock_guard lock(overlays.mu);
  auto it = overlays.entries.find(label);
  if (it == overlays.entries.end()) {
    auto input = [&overlays, label](fw::ButtonInput in) { caption_input(overlays, label, in); };
    if (!system.make || system.make(label, input)) return failed(system, web_view_not_found_text);
    it = overlays.entries.emplace(label, CaptionOverlay{}).first;
  }
  CaptionOverlay& e = it->second;
  e.active = place.active;
  e.left = place.left;
  e.top = place.top;
  e.width = place.width;
  e.height = place.height;
  e.scale = *scale;
  if (look) e.look = *look;
  e.hover = e.pressed = false;

  if (system.place) {
    if (e.active) system.place(label, fw::DeviceRect{e.left, e.top, e.width, e.height});
    else system.place(label, std::nullopt);
  }
  repaint(system, label, e);
  return fw::Reply::null();
}

bool set_caption_state(CaptionOverlays& overlays, const std::string& label, bool hover, PressMode mode) {
  std::unique_lock lock(overlays.mu, std::try_to_lock);
  if (!lock) return false;
  auto it = overlays.entries.find(label);
  if (it == overlays.entries.end()) return false;
  CaptionOverlay& e = it->second;
  bool was_pressed = e.pressed;
  bool pressed = next_pressed(e.pressed, hover, mode);
  if (hover != e.hover || pressed != e.pressed) {
    e.hover = hover;
    e.pressed = pressed;
    repaint(overlays.system, label, e);
  }
  return was_pressed;
}

void caption_input(CaptionOverlays& overlays, const std::string& label, fw::ButtonInput input) {
  switch (input) {
    case fw::ButtonInput::over: set_caption_state(overlays, label, true, PressMode::keep); break;
    case fw::ButtonInput::away:
    case fw::ButtonInput::released_away: set_caption_state(overlays, label, false, PressMode::release); break;
    case fw::ButtonInput::pressed: set_caption_state(overlays, label, true, PressMode::press); break;
    case fw::ButtonInput::released_over:
      // Only a press that began on the button, and never left it, toggles.
      if (set_caption_state(overlays, label, true, PressMode::release) && overlays.system.toggle_maximised)
        overlays.system.toggle_maximised(label);
      break;
  }
}

CaptionSystem real_caption_system() {
  CaptionSystem s;
  s.scale = [](const std::string& label) { return fw::window_scale(label); };
  s.make = [](const std::string& label, std::function<void(fw::ButtonInput)> input) {
    return fw::make_page_button(label, std::move(input));
  };
  s.place = [](const std::string& label, std::optional<fw::DeviceRect> rect) { fw::place_page_button(label, rect); };
  s.paint = [](const std::string& label, std::vector<std::uint8_t> bgra, int width, int height) {
    fw::paint_page_button(label, std::move(bgra), width, height);
  };
  s.toggle_maximised = [](const std::string& label) { fw::toggle_maximised(label); };
  s.log = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  return s;
}

}  // namespace vorn
