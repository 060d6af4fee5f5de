#pragma once
// Driving the real window as a person does: the page script reports where its controls are
// (`at(name, {...})` with `rect(selector)`s), the test moves the pointer there and clicks or
// types with xdotool, and reads pixels off the screen where a picture is the answer.
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// Script helpers for the page side, put before a test's script:
//   rect(selector)          [left, top, width, height] of the element in the page, or null
//   waitFor(cond, what)     polls cond() (may be async) every 50 ms until it gives a true value,
//                           which it answers; throws after two minutes, naming `what` (a text,
//                           or a function giving one, e.g. the state reached)
//   at(name, fields)        logs {"at": name, ...fields} for the test to act on; when `fields` is
//                           a function (of rects), it is measured again until the layout is still
extern const char* const page_helpers;

// Waits until the script has logged {"at": name, ...}; that object. A script that failed
// instead, or a ceiling reached, gives the failure or null, which the caller's check reports.
Json wait_at(const Viewer& v, const std::string& name, std::chrono::milliseconds timeout = 120s);

// The program's shown top-level window (by its process), waiting for it.
std::string program_window(const Viewer& v);

// A shown window whose title matches the extended regular expression: its id, waiting for it
// (empty when it never came). `window_gone` waits until no such window is shown.
std::string shown_window(const std::string& title_pattern, std::chrono::milliseconds timeout = 120s);
bool window_gone(const std::string& title_pattern, std::chrono::milliseconds timeout = 120s);

struct Point {
  int x = 0, y = 0;
};
// The window's top-left corner on the screen: the page's (0, 0).
Point window_origin(const std::string& window);

// A shown window's own area (inside any window manager's frame) on the screen.
struct Area {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};
Area window_area(const std::string& id);

// The look, light or dark, that the program reads for the windows it opens.
void desktop_look(const Sandbox& box, bool dark);

// Moves the pointer to the middle of a page rect [left, top, width, height] of `window` (or to
// a point `fx`, `fy` of its width and height) and clicks there.
void click(const std::string& window, const Json& rect, double fx = 0.5, double fy = 0.5);
// Keys and text for the focused control.
void keys(const std::string& names);  // xdotool key names, e.g. "Escape", "ctrl+a"
void type(const std::string& text);

// The screen's pixels as 0xRRGGBB; or one window's, from its own corner.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
Screenshot screenshot(const std::string& window = "");

// Brightness of a colour, 0 to 255.
int brightness(std::uint32_t rgb);

}  // namespace e2e
