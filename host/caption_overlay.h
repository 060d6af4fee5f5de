#pragma once
// caption_max: the page draws its own title bar, and tells the host where its maximise button is
// and how it looks. The host puts a button of its own there, above the web view, painted in the
// page's colours with its rest, hover and pressed looks; a press and release on it maximises or
// restores the window. (There are no snap layouts on this desktop to offer over it.)
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/channel.h"

namespace vorn {

inline constexpr const char* snap_log_prefix = "snap: ";
inline constexpr const char* caption_window_not_found_text = "window not found";
inline constexpr const char* web_view_not_found_text = "the web view's window was not found";
// A larger button is not painted, as when no picture can be had: it keeps its previous one.
inline constexpr std::int64_t max_button_pixels = 4096 * 4096;

// Straight-alpha colour: red, green and blue on 0 to 255, alpha on 0 to 1.
struct ButtonColour {
  double r = 0, g = 0, b = 0, a = 0;
};
// The button's appearance as the page sends it: an object, or the same eight in this order.
struct ButtonLook {
  ButtonColour ground, ink, hover, hover_ink, press;
  bool max = false;      // the window is maximised: the restore glyph
  double glyph = 0;      // side of the glyph square, page pixels
  double stroke = 0;     // line width, page pixels
};
// Reads a look; throws ArgumentError for `key` of `command` when it has another form.
ButtonLook read_look(const fw::Json& v, std::string_view key, std::string_view command);

// A composited over B.
ButtonColour over(const ButtonColour& a, const ButtonColour& b);

// The button's rectangle in device pixels; active when the page gave one with a width and a
// height above 0.
struct ButtonPlace {
  bool active = false;
  int left = 0, top = 0, width = 0, height = 0;
};
ButtonPlace button_place(const std::optional<std::array<double, 4>>& rect, double scale);

// The button's picture: width × height premultiplied BGRA pixels, top row first; empty when it
// has no pixels or more than the cap.
std::vector<std::uint8_t> paint_caption_button(const ButtonLook& look, int width, int height, double scale, bool hover,
                                               bool pressed);

// How a pointer event sets the pressed flag: released, pressed, or kept only while hovering.
enum class PressMode { release = 0, press = 1, keep = 2 };
bool next_pressed(bool pressed, bool hover, PressMode mode);

// The windows as the framework has them; tests give fakes.
struct CaptionSystem {
  std::function<std::optional<double>(const std::string& label)> scale;  // nothing: no such window
  std::function<std::optional<std::string>(const std::string& label, std::function<void(fw::ButtonInput)> input)> make;
  std::function<void(const std::string& label, std::optional<fw::DeviceRect> rect)> place;
  std::function<void(const std::string& label, std::vector<std::uint8_t> bgra, int width, int height)> paint;
  std::function<void(const std::string& label)> toggle_maximised;
  std::function<void(const std::string& line)> log;  // standard error
};
CaptionSystem real_caption_system();

struct CaptionOverlay {
  ButtonLook look;  // all zero until the page sends one
  double scale = 1;
  bool active = false;
  int left = 0, top = 0, width = 0, height = 0;
  bool hover = false, pressed = false;
};

// One entry per window, made with its first caption_max and kept until the process ends. The
// command waits for the lock; pointer events only try it, and are dropped while it is held.
struct CaptionOverlays {
  std::mutex mu;
  std::map<std::string, CaptionOverlay> entries;
  CaptionSystem system = real_caption_system();
};

fw::Reply cmd_caption_max(fw::Call& call, CaptionOverlays& overlays);
// The pointer over a window's button; runs where the framework reports it.
void caption_input(CaptionOverlays& overlays, const std::string& label, fw::ButtonInput input);
// Sets hover and pressed and repaints when either changed; answers the pressed flag before.
bool set_caption_state(CaptionOverlays& overlays, const std::string& label, bool hover, PressMode mode);

}  // namespace vorn
