// Tooltips of the real window under a plain window manager without a compositor: what the
// tooltip window draws is what the screen shows, in both looks; and after the window grows
// under a still pointer, the page hovers, and names the tooltip of, what lies there now.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

// The program's shown tooltip window and where it lies, or nothing.
std::optional<Area> shown_tooltip(const Viewer& v) {
  std::istringstream ids(sh("xdotool search --all --onlyvisible --pid " + std::to_string(v.pid()) + " 2>/dev/null").output);
  for (std::string id; std::getline(ids, id);) {
    if (id.empty() || sh("xprop -id " + id + " _NET_WM_WINDOW_TYPE").output.find("_NET_WM_WINDOW_TYPE_TOOLTIP") ==
                          std::string::npos)
      continue;
    Area a = window_area(id);
    if (a.width > 0 && a.height > 0) return a;
  }
  return std::nullopt;
}

// Whether the screen shows the tooltip as it drew itself: its own picture holds text (light and
// dark pixels both), and the screen holds the same picture where it lies.
bool tooltip_on_screen(const Area& a, std::string* why) {
  Screenshot own = screenshot(a.id), screen = screenshot();
  if (own.width != a.width || own.height != a.height) return *why = "the tooltip changed size", false;
  int light = 0, dark = 0, differ = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      std::uint32_t p = own.at(x, y);
      light += brightness(p) > 160;
      dark += brightness(p) < 96;
      if (a.x + x >= 0 && a.y + y >= 0 && a.x + x < screen.width && a.y + y < screen.height)
        differ += screen.at(a.x + x, a.y + y) != p;
    }
  std::ostringstream out;
  out << "tooltip " << a.width << "x" << a.height << "+" << a.x << "+" << a.y << ": " << light << " light and " << dark
      << " dark pixels of its own, " << differ << " differ on the screen";
  *why = out.str();
  return light > 20 && dark > 20 && differ == 0;
}

void rest_pointer_at(int x, int y) {
  sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.1 mousemove " +
     std::to_string(x + 1) + " " + std::to_string(y));
}

// Resting the pointer on a control of the page shows its tooltip's text on the screen, light and
// dark; the tooltip window's inside is not left undrawn (black) where the screen shows it.
TEST(Tooltips, ThePagesTooltipsShowTheirTextOnTheScreen) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Sandbox box;
    desktop_look(box, dark);
    WindowManager wm(box);
    ASSERT_TRUE(wm.ready());
    std::string shown = box.write("docs/notes.txt", "a few words");
    Viewer v(box, {.args = {shown}, .script = std::string(page_helpers) + R"(
      await waitFor(() => document.querySelector('.file-name'), 'the shown file');
      await at('controls', () => ({ open: rect('#open'), types: rect('#types-button'), print: rect('#print') }));
    )"});
    std::string window = program_window(v);
    ASSERT_FALSE(window.empty()) << v.stderr_text();
    Json controls = wait_at(v, "controls");
    ASSERT_TRUE(controls.contains("open")) << controls << v.stderr_text();
    for (const char* name : {"open", "types", "print"}) {
      SCOPED_TRACE(name);
      const Json& r = controls[name];
      ASSERT_TRUE(r.is_array()) << controls;
      Point o = window_origin(window);
      // Away first, so that each control's tooltip is a new one.
      sh("xdotool mousemove " + std::to_string(o.x + 300) + " " + std::to_string(o.y + 400));
      ASSERT_TRUE(wait_until([&] { return !shown_tooltip(v); }));
      int x = o.x + r[0].get<int>() + r[2].get<int>() / 2, y = o.y + r[1].get<int>() + r[3].get<int>() / 2;
      rest_pointer_at(x, y);
      std::optional<Area> tip;
      ASSERT_TRUE(wait_until([&] { return (tip = shown_tooltip(v)).has_value(); })) << "no tooltip came";
      std::string why;
      wait_until([&] {
        auto now = shown_tooltip(v);
        return now && tooltip_on_screen(*(tip = now), &why);
      });
      EXPECT_TRUE(tip && tooltip_on_screen(*tip, &why)) << why;
    }
  }
}

// The window maximised by a quick click on the page's own maximise button (before its tooltip
// came): the window grows under the still pointer, which now rests on About. The page hovers
// About, not the button that was there, and no "Maximise" tooltip is left where the button was;
// the least motion brings About's own tooltip.
TEST(Tooltips, AWindowMaximisedUnderAStillPointerHoversWhatLiesThereNow) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  std::string shown = box.write("docs/notes.txt", "a few words");
  Viewer v(box, {.args = {shown}, .script = std::string(page_helpers) + R"(
    const hovered = () => [...document.querySelectorAll(':hover')].map((e) => e.id || e.tagName).join(' > ');
    await waitFor(() => document.querySelector('.file-name'), 'the shown file');
    await at('bar', () => ({ about: rect('#about-button'), max: rect('#maximize'), width: innerWidth }));
    await waitFor(() => document.getElementById('maximize').title === 'Restore', 'the window maximised');
    await waitFor(() => document.querySelector('#about-button:hover'), () => 'About hovered (hovered: ' + hovered() + ')');
    await at('hovered', () => ({ about: rect('#about-button') }));
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json bar = wait_at(v, "bar");
  ASSERT_TRUE(bar.contains("about")) << bar << v.stderr_text();
  auto middle = [](const Json& r, int i) { return r[i].get<int>() + r[i + 2].get<int>() / 2; };
  std::istringstream size(sh("xdotool getdisplaygeometry").output);
  int screen_width = 0;
  size >> screen_width;
  ASSERT_GT(screen_width, bar["width"].get<int>());
  // The buttons keep their distance from the window's right edge: placed so, the maximise
  // button's middle is where About's will be once the window fills the screen from its corner.
  const int wx = middle(bar["about"], 0) + (screen_width - bar["width"].get<int>()) - middle(bar["max"], 0);
  const int wy = middle(bar["about"], 1) - middle(bar["max"], 1);
  ASSERT_EQ(sh("xdotool windowmove --sync " + window + " " + std::to_string(wx) + " " + std::to_string(wy)).status, 0);
  ASSERT_TRUE(wait_until([&] {
    Point o = window_origin(window);
    return o.x == wx && o.y == wy;
  }));

  // About's own tooltip, as it looks, for what comes later.
  rest_pointer_at(wx + middle(bar["about"], 0), wy + middle(bar["about"], 1));
  std::optional<Area> tip;
  std::string why;
  ASSERT_TRUE(wait_until([&] { return (tip = shown_tooltip(v)) && tooltip_on_screen(*tip, &why); })) << why;
  const Screenshot about = screenshot(tip->id);
  auto is_about = [&](const Area& a) {
    Screenshot own = screenshot(a.id);
    return own.width == about.width && own.height == about.height && own.pixels == about.pixels;
  };
  sh("xdotool mousemove " + std::to_string(wx + 300) + " " + std::to_string(wy + 400));
  ASSERT_TRUE(wait_until([&] { return !shown_tooltip(v); }));

  // Onto the maximise button and a click at once, as a quick hand does.
  const int px = wx + middle(bar["max"], 0), py = wy + middle(bar["max"], 1);
  ASSERT_EQ(sh("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " click 1").status, 0);
  Json hovered = wait_at(v, "hovered");
  ASSERT_TRUE(hovered.contains("about")) << hovered << v.stderr_text();
  Point o = window_origin(window);
  const Json& now = hovered["about"];
  ASSERT_TRUE(px >= o.x + now[0].get<int>() && px < o.x + now[0].get<int>() + now[2].get<int>() &&
              py >= o.y + now[1].get<int>() && py < o.y + now[1].get<int>() + now[3].get<int>())
      << "the pointer at " << px << "," << py << " is not on About at " << now << " from " << o.x << "," << o.y;
  // The page has heard of the pointer on About, and the tooltip it names is About's: whatever
  // tooltip shows now is About's, none left saying "Maximise".
  if ((tip = shown_tooltip(v))) {
    EXPECT_TRUE(is_about(*tip)) << "a tooltip not About's is shown";
  }
}

}  // namespace
}  // namespace e2e
