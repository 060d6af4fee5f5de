// caption_max in the real program under a window manager: the host's button is drawn where the
// page asked, in the page's colours for each look, and a press and release on it maximises and
// restores the window while a release elsewhere does nothing.
#include <gtest/gtest.h>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/screen.h"

namespace e2e {
namespace {

constexpr std::uint32_t red = 0xFF0000, blue = 0x0000FF, green = 0x00FF00, white = 0xFFFFFF, yellow = 0xFFFF00;
// The page's rectangle, in its pixels: the button lies there in the web view, which fills the
// window.
constexpr int left = 600, width = 46, height = 36;

struct Place {
  int x = 0, y = 0;
};

Place window_place(const std::string& id) {
  Place p;
  std::istringstream in(sh("xdotool getwindowgeometry --shell " + id).output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("X=")) p.x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) p.y = std::stoi(line.substr(2));
  }
  return p;
}

std::string state_of(const std::string& id) { return sh("xprop -id " + id + " _NET_WM_STATE").output; }
bool maximised(const std::string& id) {
  std::string s = state_of(id);
  return s.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         s.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// The button at the window's place, at `scale` device pixels a page pixel: its ground all over,
// the glyph's square outline in the middle, and the page around it.
bool button_shows(const Shot& s, Place w, int scale, std::uint32_t ground, std::uint32_t glyph) {
  const int x = w.x + left * scale, y = w.y, bw = width * scale, bh = height * scale;
  const int d = 10 * scale, gx = x + (bw - d) / 2, gy = y + (bh - d) / 2;
  return s.at(x, y) == ground && s.at(x + bw - 1, y + bh - 1) == ground && s.at(x + 5, y + 5) == ground &&
         s.at(gx, gy) == glyph && s.at(gx + d - 1, gy + d - 1) == glyph && s.at(gx + d / 2, gy) == glyph &&
         s.at(gx + d / 2, gy + 1) == (scale > 1 ? glyph : ground) &&  // lines of 1.1 page pixels
         s.at(gx + d / 2, gy + d / 2) == ground && s.at(x - 1, y + 5) != ground && s.at(x + bw, y + 5) != ground &&
         s.at(x + 5, y + bh) != ground;
}

std::string at_button(Place w, int scale) {
  return "mousemove " + std::to_string(w.x + left * scale + 5) + " " + std::to_string(w.y + 5);
}

void check_caption_button(int scale) {
  auto expect_button = [&](Place w, std::uint32_t ground, std::uint32_t glyph, const char* look) {
    Shot shot = wait_for_screen([&](const Shot& s) { return button_shows(s, w, scale, ground, glyph); });
    EXPECT_TRUE(button_shows(shot, w, scale, ground, glyph)) << look;
  };
  auto at_button = [&](Place w) { return e2e::at_button(w, scale); };
  Sandbox box;
  display();
  // The window manager keeps its settings in the sandbox's home, not the user's.
  Background wm({"openbox", "--sm-disable"}, box.path("openbox.log"),
                {{"DISPLAY", display()}, {"HOME", box.path("home")}, {"XDG_CONFIG_HOME", box.path("config")},
                 {"XDG_CACHE_HOME", box.path("cache")}});
  ASSERT_TRUE(wait_until([] { return sh("xprop -root _NET_SUPPORTING_WM_CHECK").output.find("window id") != std::string::npos; }));

  Viewer v(box, {.env = {{"GDK_SCALE", std::to_string(scale)}}, .script = R"(
    await log(await vorn.invoke('caption_max', {
      rect: [)" + std::to_string(left) + ", 0, " + std::to_string(width) + ", " + std::to_string(height) + R"(],
      look: { ground: [255, 0, 0, 1], ink: [0, 0, 255, 1], hover: [0, 255, 0, 1], hover_ink: [255, 255, 255, 1],
              press: [255, 255, 0, 1], max: false, glyph: 10, stroke: 1.1 } }));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], nullptr);
  std::string id = wait_for_window("^Vorn$");
  ASSERT_FALSE(id.empty());

  Place w = window_place(id);
  expect_button(w, red, blue, "at rest");
  ASSERT_EQ(sh("xdotool " + at_button(w)).status, 0);
  expect_button(w, green, white, "hovered");

  // Press and release on it: maximised, then restored.
  for (bool want_maximised : {true, false}) {
    ASSERT_EQ(sh("xdotool mousedown 1").status, 0);
    expect_button(w, yellow, white, "pressed");
    ASSERT_EQ(sh("xdotool mouseup 1").status, 0);
    ASSERT_TRUE(wait_until([&] { return maximised(id) == want_maximised; })) << state_of(id);
    // The button stays on the page where it was asked, wherever the window is now.
    w = window_place(id);
    ASSERT_EQ(sh("xdotool " + at_button(w)).status, 0);
    expect_button(w, green, white, "hovered again");
  }

  // Pressed on it, released elsewhere: nothing.
  ASSERT_EQ(sh("xdotool mousedown 1").status, 0);
  expect_button(w, yellow, white, "pressed");
  ASSERT_EQ(sh("xdotool mousemove " + std::to_string(w.x + 300) + " " + std::to_string(w.y + 400)).status, 0);
  expect_button(w, red, blue, "left while pressed");
  ASSERT_EQ(sh("xdotool mouseup 1").status, 0);
  // The release was taken before the pointer came back...
  ASSERT_EQ(sh("xdotool " + at_button(w)).status, 0);
  expect_button(w, green, white, "hovered after the release");
  // ...and the window manager has seen all the program asked before this minimise.
  // (--sync waits for the unmap; the window manager marks the window hidden just after it.)
  ASSERT_EQ(sh("xdotool windowminimize --sync " + id).status, 0);
  std::string state;
  wait_until([&] { return (state = state_of(id)).find("_NET_WM_STATE_HIDDEN") != std::string::npos; });
  EXPECT_NE(state.find("_NET_WM_STATE_HIDDEN"), std::string::npos) << state;
  EXPECT_FALSE(maximised(id)) << state;
}

TEST(CaptionOverlay, DrawnWherePageAskedAndTogglesOnlyOnAPressAndReleaseOverIt) { check_caption_button(1); }
TEST(CaptionOverlay, AtTwoDevicePixelsAPagePixel) { check_caption_button(2); }

}  // namespace
}  // namespace e2e
