// pick_colour in the real program: a rectangle of a known colour on the display, the pointer and
// keys driven with xdotool, the panel checked on pictures of the screen.
#include <gtest/gtest.h>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/screen.h"

namespace e2e {
namespace {

constexpr std::uint32_t patch_colour = 0xC81E64;
constexpr std::uint32_t bare_screen = 0x000000;
// Beside the first window, on the bare screen.
constexpr int patch_x = 1300, patch_y = 800, patch_size = 200;

bool keyboard_held() { return sh(std::string(VORN_COLOUR_PATCH_PATH) + " --held").status == 0; }

// The panel for the pointer at (px, py) where the screen leaves room right and below, at `k`
// device pixels a toolkit pixel (96 dpi each).
bool panel_drawn(const Shot& s, int px, int py, std::uint32_t under, int k = 1) {
  const int m = 10 * k, o = 26 * k, r = 22 * k, side = 11 * m;
  const int x = px + r, y = py + r, c = 5 * m;
  bool label = false;  // some white of the label's text in the row under the magnifier
  for (int lx = x + o + 2; lx < x + side && !label; ++lx)
    for (int ly = y + side + 2; ly < y + side + o - 2 && !label; ++ly) label = s.at(lx, ly) == 0xFFFFFF;
  return s.at(x - 2, y - 2) == 0x202020 && s.at(x + side + 1, y + side + o + 1) == 0x202020 &&  // the panel
         s.at(x + c + 2, y + c + 2) == under && s.at(x + c + m - 2, y + c + m - 2) == under &&  // the centre cell
         s.at(x + c - 1, y + c - 1) == 0xFFFFFF && s.at(x + c, y + c) == 0x202020 &&            // its two frames
         s.at(x + 4, y + side + 5) == 0xFFFFFF && s.at(x + 10, y + side + 12) == under &&         // the swatch
         label;
}

struct Step {
  std::string xdotool;  // what the user does
  int px, py;           // where the panel then follows the pointer, unless the pick ended
  std::uint32_t under;
};

struct Pick {
  const char* what;
  std::vector<Step> steps;
  Json picked;
};

TEST(ColourDropper, AnswersTheColourUnderThePointerOrNothing) {
  Sandbox box;
  Background patch({VORN_COLOUR_PATCH_PATH, std::to_string(patch_x), std::to_string(patch_y),
                    std::to_string(patch_size), std::to_string(patch_size), "c81e64"},
                   box.path("patch.log"), {{"DISPLAY", display()}});
  ASSERT_TRUE(patch.wait_for_output("ready", ceiling)) << patch.output();
  const int ix = patch_x + 50, iy = patch_y + 50;
  auto to = [](int x, int y) { return "mousemove " + std::to_string(x) + " " + std::to_string(y); };
  const std::vector<Pick> cases = {
      {"a click", {{to(ix, iy), ix, iy, patch_colour}, {"click 1"}}, "#c81e64"},
      {"Enter", {{to(ix, iy), ix, iy, patch_colour}, {"key Return"}}, "#c81e64"},
      {"Escape", {{to(ix, iy), ix, iy, patch_colour}, {"key Escape"}}, nullptr},
      {"a right click", {{to(ix, iy), ix, iy, patch_colour}, {"click 3"}}, nullptr},
      {"an arrow moves one pixel onto the patch, then Space",
       {{to(patch_x - 1, iy), patch_x - 1, iy, bare_screen}, {"key Right", patch_x, iy, patch_colour}, {"key space"}},
       "#c81e64"},
  };

  // The page keeps calling another command while each pick is open.
  Viewer v(box, {.script = R"(
    for (let i = 0; i < )" + std::to_string(cases.size()) + R"(; i++) {
      let open = true;
      const pick = vorn.invoke('pick_colour').finally(() => { open = false; });
      for (let n = 0; open; n++) {
        await log({ i, version: await vorn.invoke('vorn_version'), n });
        await new Promise((done) => setTimeout(done, 100));
      }
      await log({ i, picked: await pick });
    }
  )"});

  auto logged = [&](std::size_t i, const char* key) {
    int n = 0;
    for (const Json& r : v.results())
      if (r.is_object() && r.value("i", -1) == static_cast<int>(i) && r.contains(key)) ++n;
    return n;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Pick& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wait_until(keyboard_held)) << v.stderr_text();
    // With the cover up, the page's other calls are still answered.
    int answered = logged(i, "version");
    ASSERT_TRUE(wait_until([&] { return logged(i, "version") > answered; })) << v.stderr_text();
    for (const Step& step : c.steps) {
      ASSERT_EQ(sh("xdotool " + step.xdotool).status, 0) << step.xdotool;
      if (step.px || step.py) {
        Shot shot = wait_for_screen([&](const Shot& s) { return panel_drawn(s, step.px, step.py, step.under); });
        ASSERT_TRUE(panel_drawn(shot, step.px, step.py, step.under)) << "after " << step.xdotool;
      }
    }
    ASSERT_TRUE(wait_until([&] { return logged(i, "picked") == 1; })) << v.stderr_text();
    for (const Json& r : v.results()) {
      if (r.is_object() && r.value("i", -1) == static_cast<int>(i) && r.contains("picked")) {
        EXPECT_EQ(r["picked"], c.picked);
      }
    }
  }
  auto r = v.wait_done();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "DONE");
  // Every cover went with its pick.
  EXPECT_TRUE(windows_named("^Pick a colour$").empty());
  EXPECT_FALSE(keyboard_held());
}

// Another program that holds the keyboard when the cover comes up, and lets it go a moment later,
// does not end the pick.
TEST(ColourDropper, WaitsForAnotherProgramToLetGoOfTheKeyboard) {
  Sandbox box;
  auto holder = std::make_unique<Background>(std::vector<std::string>{VORN_COLOUR_PATCH_PATH, "--hold"},
                                             box.path("holder.log"), std::map<std::string, std::string>{{"DISPLAY", display()}});
  ASSERT_TRUE(holder->wait_for_output("held", ceiling)) << holder->output();
  Viewer v(box, {.script = "await log(await vorn.invoke('pick_colour'));"});
  ASSERT_FALSE(wait_for_window("^Pick a colour$").empty()) << v.stderr_text();
  holder.reset();
  ASSERT_TRUE(wait_until(keyboard_held)) << v.stderr_text();
  ASSERT_EQ(sh("xdotool mousemove 400 400 click 1").status, 0);
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], "#f3f3f3");  // the page's ground
}

// At two device pixels a toolkit pixel the panel is twice as large, and an arrow still moves the
// pointer one device pixel.
TEST(ColourDropper, AtTwoDevicePixelsAPixel) {
  Sandbox box;
  Viewer v(box, {.env = {{"GDK_SCALE", "2"}}, .script = "await log(await vorn.invoke('pick_colour'));"});
  ASSERT_TRUE(wait_until(keyboard_held)) << v.stderr_text();
  const std::uint32_t page = 0xF3F3F3;  // the page's ground, under the title bar
  ASSERT_EQ(sh("xdotool mousemove 400 400").status, 0);
  Shot shot = wait_for_screen([&](const Shot& s) { return panel_drawn(s, 400, 400, page, 2); });
  ASSERT_TRUE(panel_drawn(shot, 400, 400, page, 2));
  ASSERT_EQ(sh("xdotool key Right").status, 0);
  shot = wait_for_screen([&](const Shot& s) { return panel_drawn(s, 401, 400, page, 2); });
  ASSERT_TRUE(panel_drawn(shot, 401, 400, page, 2));
  ASSERT_EQ(sh("xdotool click 1").status, 0);
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], "#f3f3f3");
}

}  // namespace
}  // namespace e2e
