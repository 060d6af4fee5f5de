// The window as a person at a desktop meets it, under a plain window manager with the mouse and
// the keyboard: its edges resize it, a quick click on its title bar leaves it in place, its
// context menu has no browser items, a file dragged onto it from another program is shown, a
// drag within the page stays the page's own, and the keys reach the text and the controls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

Geometry geometry_of(const std::string& id) {
  Geometry g;
  std::istringstream in(sh("xdotool getwindowgeometry --shell " + id).output);
  for (std::string line; std::getline(in, line);) {
    auto value = [&] { return std::stoi(line.substr(line.find('=') + 1)); };
    if (line.starts_with("X=")) g.x = value();
    if (line.starts_with("Y=")) g.y = value();
    if (line.starts_with("WIDTH=")) g.width = value();
    if (line.starts_with("HEIGHT=")) g.height = value();
  }
  return g;
}

std::string describe(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
         std::to_string(g.y);
}

std::string move_to(int x, int y) { return "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y); }

// The pointer's shape once it rests at (x, y).
std::string shape_at(int x, int y) {
  sh(move_to(x, y));
  std::string name = sh(VORN_CURSOR_NAME_PATH).output;
  return name.substr(0, name.find('\n'));
}

bool wm_state_has(const std::string& id, const std::string& state) {
  return sh("xprop -id " + id + " _NET_WM_STATE").output.find(state) != std::string::npos;
}

// Presses at `from` and moves to `to` until the window manager has made the window `wanted`
// (it takes the move only once it has taken over the pointer), then lets go.
bool drag_until(Point from, Point to, const std::string& id, const Geometry& wanted) {
  sh(move_to(from.x, from.y) + " mousedown 1");
  int nudge = 1;
  bool reached = wait_until([&] {
    nudge = -nudge;
    sh(move_to(to.x + nudge, to.y) + " mousemove --sync " + std::to_string(to.x) + " " + std::to_string(to.y));
    return geometry_of(id) == wanted;
  });
  sh("xdotool mouseup 1");
  return reached;
}

TEST(DesktopWindow, EdgesResizeWithTheirShapesKeepTheMinimumAndGoWhileMaximised) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  // The page tells where its maximise button is at every width it is laid out at.
  Viewer v(box, {.script = R"(
    const report = () => log({ width: innerWidth, maximise: document.getElementById('maximize').getBoundingClientRect() });
    window.addEventListener('resize', report);
    report();
  )"});
  auto button_at_width = [&](int width) {
    Json found;
    wait_until([&] {
      for (const Json& r : v.results())
        if (r.is_object() && r.value("width", 0) == width) found = r["maximise"];
      return !found.is_null();
    });
    return found;
  };
  std::string id = program_window(v);
  ASSERT_FALSE(id.empty());
  const Geometry start = geometry_of(id);
  ASSERT_GT(start.width, 480) << describe(start);
  ASSERT_TRUE(button_at_width(start.width).is_object()) << v.stderr_text();

  // Each border and corner, a device pixel or two inside the window, and the page within.
  const int l = start.x + 1, r = start.x + start.width - 2, t = start.y + 1, b = start.y + start.height - 2;
  const int cx = start.x + start.width / 2, cy = start.y + start.height / 2;
  struct Spot {
    int x, y;
    std::string shape;  // empty: the page's own, no resize
  };
  const Spot spots[] = {
      {cx, t, "n-resize"},      {cx, b, "s-resize"},      {l, cy, "w-resize"},      {r, cy, "e-resize"},
      {l, t, "nw-resize"},      {l + 12, t, "nw-resize"}, {l, t + 12, "nw-resize"}, {r, t, "ne-resize"},
      {l, b, "sw-resize"},      {r, b, "se-resize"},      {r - 12, b, "se-resize"}, {r, b - 12, "se-resize"},
      {cx, t + 8, ""},          {l + 8, cy, ""},          {cx, cy, ""},
  };
  for (const Spot& s : spots) {
    std::string shape;
    EXPECT_TRUE(wait_until([&] {
      shape = shape_at(s.x, s.y);
      return s.shape.empty() ? shape.find("resize") == std::string::npos : shape == s.shape;
    }, 30s)) << s.x - start.x << "," << s.y - start.y << " shows " << shape << ", not " << s.shape;
  }

  // The bottom right corner drawn out grows the window; drawn far in, it stops at the minimum.
  Geometry grown{start.x, start.y, start.width + 100, start.height + 80};
  EXPECT_TRUE(drag_until({r, b}, {r + 100, b + 80}, id, grown)) << describe(geometry_of(id));
  Geometry least{start.x, start.y, 480, 360};
  EXPECT_TRUE(drag_until({r + 100, b + 80}, {start.x + 100, start.y + 100}, id, least)) << describe(geometry_of(id));

  // Maximised, its borders are the screen's and resize nothing.
  Json button = button_at_width(least.width);
  ASSERT_TRUE(button.is_object()) << v.stderr_text();
  sh(move_to(start.x + button["left"].get<int>() + button["width"].get<int>() / 2,
             start.y + button["top"].get<int>() + button["height"].get<int>() / 2) +
     " click 1");
  ASSERT_TRUE(wait_until([&] { return wm_state_has(id, "_NET_WM_STATE_MAXIMIZED_HORZ"); })) << v.stderr_text();
  Geometry full = geometry_of(id);
  std::string shape;
  EXPECT_TRUE(wait_until([&] {
    shape = shape_at(full.x + full.width - 2, full.y + full.height - 2);
    return shape.find("resize") == std::string::npos;
  })) << shape;
}

TEST(DesktopWindow, AQuickClickOnTheTitleBarLeavesTheWindowWhereItWas) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  Viewer v(box, {.script = std::string(page_helpers) + R"(
    // Asked after the page's own press handler has asked to move the window: its answer means
    // that call was handled.
    let presses = 0;
    document.getElementById('titlebar').addEventListener('mousedown', async () => {
      await vorn.invoke('plugin:window|is_maximized');
      await log('pressed ' + ++presses);
    });
    await at('bar', () => ({ title: rect('#title'), minimize: rect('#minimize') }));
  )"});
  Json bar = wait_at(v, "bar");
  ASSERT_TRUE(bar.contains("title")) << bar << v.stderr_text();
  std::string id = program_window(v);
  ASSERT_FALSE(id.empty());
  const Geometry before = geometry_of(id);

  // Press and release together, as a tap on a touchpad gives them (xdotool's own click leaves
  // some milliseconds between the two).
  Point o = window_origin(id);
  const Json& title = bar["title"];
  sh(move_to(o.x + title[0].get<int>() + 5, o.y + title[1].get<int>() + title[3].get<int>() / 2) +
     " mousedown 1 mouseup 1");
  ASSERT_TRUE(v.wait_for_result("pressed 1")) << v.stderr_text();
  // The pointer goes on to the minimise button, and the next click there minimises the window.
  click(id, bar["minimize"]);
  EXPECT_TRUE(wait_until([&] { return wm_state_has(id, "_NET_WM_STATE_HIDDEN"); })) << "the click was lost";
  EXPECT_EQ(describe(geometry_of(id)), describe(before));
}

TEST(DesktopWindow, TheContextMenuOffersEditingButNoReload) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  std::string signal = box.write("signal", "");
  Viewer v(box, {.script = std::string(page_helpers) + R"(
    const signal = )" + Json(signal).dump() + R"(;
    const input = document.createElement('input');
    input.value = 'cut me';
    input.style.cssText = 'position: fixed; left: 300px; top: 300px; width: 200px';
    document.body.append(input);
    // Told once the web view has dealt with a right click (a menu follows it at once, if any).
    document.addEventListener('contextmenu', (e) => setTimeout(() => log(e.target === input ? 'menu input' : 'menu page')));
    await vorn.invoke('choose_file', { path: signal, limit: 0 });
    input.focus();
    input.select();
    await at('places', () => ({ page: rect('#view'), input: rect(input) }));
    // In a text field the editing items stay: Cut takes the selected text.
    await until(() => input.value === '', 'the text cut from the menu');
    await log('cut');
    // The test writes the signal once it has tried the page's menu; a reload would have ended
    // this script.
    await until(async () => (await vorn.invoke('file_size', { path: signal })) > 0, 'the signal');
    await log('still here');
  )"});
  Json places = wait_at(v, "places");
  ASSERT_TRUE(places.contains("input")) << places << v.stderr_text();
  std::string id = program_window(v);
  ASSERT_FALSE(id.empty());
  Point o = window_origin(id);
  auto right_click = [&](const Json& rect, int dy) {
    sh(move_to(o.x + rect[0].get<int>() + 20, o.y + rect[1].get<int>() + dy) + " click 3");
  };

  right_click(places["input"], 8);
  ASSERT_TRUE(v.wait_for_result("menu input")) << v.stderr_text();
  keys("t");  // Cu_t
  ASSERT_TRUE(v.wait_for_result("cut")) << v.stderr_text();

  // On the page itself: "r" would be Reload's key in a browser's menu.
  right_click(places["page"], places["page"][3].get<int>() - 20);
  ASSERT_TRUE(v.wait_for_result("menu page")) << v.stderr_text();
  keys("r");
  keys("Escape");
  box.write("signal", "1");
  EXPECT_TRUE(v.wait_for_result("still here")) << "the page was reloaded";
}

// Drags the pointer, button down, from `from` until the drag has begun (as `begun` says), then
// over `to` until the page has seen it there twice (its script logs "over 1" and "over 2" on
// dragover), and lets go.
void drag_and_drop(Point from, Point to, const std::function<bool()>& begun, const Viewer& v) {
  sh(move_to(from.x, from.y) + " mousedown 1");
  int step = 0;
  // The drag begins once the pointer has gone a few pixels with the button down...
  ASSERT_TRUE(wait_until([&] {
    ++step;
    sh(move_to(from.x + step, from.y + step));
    return begun();
  })) << v.stderr_text();
  // ...and the window takes it once the page has seen it over itself twice.
  for (const char* over : {"over 1", "over 2"}) {
    ASSERT_TRUE(wait_until([&] {
      sh(move_to(to.x + ++step % 7, to.y));
      auto r = v.results();
      return std::find(r.begin(), r.end(), Json(over)) != r.end();
    })) << over << v.stderr_text();
  }
  sh("xdotool mouseup 1");
}

// Files dragged from another program: the first is shown, and every one that is a file of this
// computer becomes the user's choice on the drop itself (the page may read it without asking to
// pick it); an address naming another computer is no file of ours and is left out.
TEST(DesktopWindow, AFileDraggedFromAnotherProgramIsShown) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  // A name in Latin-1 ("café"): names are bytes, and this one must come back whole.
  std::string dropped = box.write("docs/caf\xE9 dropped.txt", "dropped text");
  std::string elsewhere = box.write("docs/elsewhere.txt", "another computer's");
  std::string local = box.write("docs/localhost.txt", "named localhost");
  std::string own = box.write("docs/own-name.txt", "named by this computer's name");
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::vector<std::string> offered = {dropped, "file://otherhost" + elsewhere, "file://localhost" + local,
                                            "file://" + std::string(host) + own};
  Json others = Json::array({elsewhere, local, own});
  Viewer v(box, {.script = std::string(page_helpers) + R"(
    let overs = 0, droppedPaths = null;
    document.addEventListener('dragover', () => { if (++overs <= 2) log('over ' + overs); });
    await vorn.listen('files-dropped', ({ payload }) => { droppedPaths = payload.paths; });
    await at('ready', {});
    const text = () => { const t = document.querySelector('.file-text'); return t && t.textContent; };
    await until(() => text() === 'dropped text', 'the dropped file shown');
    await log(JSON.stringify(shownPath));
    await log(await vorn.invoke('file_size', { path: shownPath }));
    await until(() => droppedPaths, 'the dropped paths');
    await log(JSON.stringify(droppedPaths));
    // Asked of the other files without picking them: the drop alone allowed them.
    for (const path of )" + others.dump() + R"()
      await log(await vorn.invoke('file_size', { path }).catch((e) => 'error: ' + e));
  )"});
  ASSERT_TRUE(wait_at(v, "ready").contains("at")) << v.stderr_text();
  std::string id = program_window(v);
  ASSERT_FALSE(id.empty());
  std::vector<std::string> source_args = {VORN_DRAG_SOURCE_PATH, "Drag source"};
  source_args.insert(source_args.end(), offered.begin(), offered.end());
  Background source(source_args, box.path("source.log"), {{"DISPLAY", display()}});
  ASSERT_TRUE(source.wait_for_output("ready", ceiling)) << source.output();
  std::string from = wait_for_window("^Drag source$");
  ASSERT_FALSE(from.empty());
  // Side by side, wherever the window manager put them.
  sh("xdotool windowmove --sync " + id + " 0 0 windowmove --sync " + from + " 1300 100");
  Point s = window_origin(from);
  Geometry target = geometry_of(id);
  ASSERT_NO_FATAL_FAILURE(drag_and_drop({s.x + 100, s.y + 100}, {target.x + target.width / 2, target.y + target.height / 2},
                                        [&] { return source.output().find("begun") != std::string::npos; }, v));
  ASSERT_TRUE(source.wait_for_output("ended", ceiling)) << source.output();
  EXPECT_EQ(source.output().find("failed"), std::string::npos) << source.output();

  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 10u) << v.stderr_text();
  const std::string cafe = box.path("docs") + "/caf\\udce9 dropped.txt";
  EXPECT_EQ(r[3], "\"" + cafe + "\"");
  EXPECT_EQ(r[4], 12);
  EXPECT_EQ(r[5], "[\"" + cafe + "\",\"" + local + "\",\"" + own + "\"]");
  EXPECT_EQ(r[6], "error: That file was not opened by you.") << "another computer's address was taken";
  EXPECT_EQ(r[7], 15);
  EXPECT_EQ(r[8], 29);
  EXPECT_FALSE(wait_for_window("^caf.* dropped.txt — Vorn$").empty());
}

// A drag that starts in the page and ends on it is the page's own: the page hears the drop as a
// page does, and the host takes nothing from it, even an address of a file.
TEST(DesktopWindow, ADragWithinThePageStaysThePagesOwn) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  std::string file = box.write("docs/inside.txt", "never picked");
  Viewer v(box, {.script = std::string(page_helpers) + R"(
    const address = 'file://)" + file + R"(';
    const item = document.createElement('div');
    item.draggable = true;
    item.textContent = 'drag me';
    item.style.cssText = 'position: fixed; left: 100px; top: 200px; width: 160px; height: 80px; background: #888;';
    document.body.append(item);
    item.addEventListener('dragstart', (e) => { e.dataTransfer.setData('text/uri-list', address); log('begun'); });
    let overs = 0;
    document.addEventListener('dragover', (e) => {
      e.preventDefault();
      if (++overs <= 2) log('over ' + overs);
    });
    let heard = null;
    document.addEventListener('drop', (e) => { e.preventDefault(); heard = ['page', [...e.dataTransfer.types]]; });
    await vorn.listen('files-dropped', ({ payload }) => { heard = ['host', payload]; });
    await at('ready', { item: rect(item) });
    await until(() => heard, 'the drop heard');
    await log(heard);
    await log(await vorn.invoke('file_size', { path: )" + Json(file).dump() + R"( }).catch((e) => 'error: ' + e));
  )"});
  Json ready = wait_at(v, "ready");
  ASSERT_TRUE(ready.contains("item")) << ready << v.stderr_text();
  std::string id = program_window(v);
  ASSERT_FALSE(id.empty());
  sh("xdotool windowmove --sync " + id + " 0 0");
  Point o = window_origin(id);
  const Json& item = ready["item"];
  auto begun = [&] {
    auto r = v.results();
    return std::find(r.begin(), r.end(), Json("begun")) != r.end();
  };
  ASSERT_NO_FATAL_FAILURE(drag_and_drop({o.x + item[0].get<int>() + 20, o.y + item[1].get<int>() + 20},
                                        {o.x + item[0].get<int>() + 400, o.y + item[1].get<int>() + 150}, begun, v));
  auto r = v.wait_done();
  ASSERT_GE(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[r.size() - 3][0], "page") << r[r.size() - 3];
  EXPECT_EQ(r[r.size() - 2], "error: That file was not opened by you.");
}

// A text far longer than the window.
std::string long_text_file(const Sandbox& box) {
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += "line " + std::to_string(i) + " of a text longer than the window\n";
  return box.write("docs/long.txt", text);
}

// Before any click, the keys that scroll move the shown text.
TEST(DesktopWindow, KeysScrollTheTextBeforeAnyClick) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  Viewer v(box, {.args = {long_text_file(box)}, .script = std::string(page_helpers) + R"(
    const view = document.getElementById('view');
    await waitFor(() => document.querySelector('.file-text') && document.hasFocus(), 'the text in the active window');
    // Each key waits until the text has stopped where it took it.
    let last = -1, still = 0;
    const stopped = (moved) => {
      const at = view.scrollTop;
      still = at === last ? still + 1 : 0;
      last = at;
      return still >= 3 && moved(at);
    };
    const bottom = () => view.scrollHeight - view.clientHeight;
    for (const [key, moved] of [['End', () => (at) => at >= bottom() - 1], ['Home', () => (at) => at === 0],
                                ['Next', () => (at) => at >= view.clientHeight / 2 && at < bottom() - 1],
                                ['Down', (from) => (at) => at > from], ['Up', (from) => (at) => at < from]]) {
      const test = moved(view.scrollTop);
      await at('press ' + key);
      await waitFor(() => stopped(test), () => key + ' to scroll the text; it stands at ' + view.scrollTop);
    }
  )"});
  for (const std::string key : {"End", "Home", "Next", "Down", "Up"}) {
    Json step = wait_at(v, "press " + key, script_ceiling);
    ASSERT_EQ(step.is_object() ? step.value("at", "") : "", "press " + key) << step << v.stderr_text();
    keys(key);
  }
  auto r = v.wait_done();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "DONE") << r.back();
}

// After a click in the text, Tab and Shift+Tab go round the page's controls in order, and round
// an open sheet's, each landing on a control in sight while the page keeps the keyboard: the
// web view never hands it to the window (the host's own maximise button lies over the page all
// the while, and takes none of it).
TEST(DesktopWindow, TabGoesRoundThePageAndItsSheets) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  Viewer v(box, {.args = {long_text_file(box)},
                 .env = {{"CUPS_SERVER", box.path("no-printing.sock")}},
                 .script = std::string(page_helpers) + R"(
    const sheet = document.getElementById('print-sheet');
    await waitFor(() => document.querySelector('.file-text') && document.hasFocus(), 'the text in the active window');
    const max = document.getElementById('maximize').getBoundingClientRect();
    await vorn.invoke('caption_max', { rect: [max.left, max.top, max.width, max.height], look: {
      ground: [233, 233, 233, 1], ink: [27, 27, 27, 1], hover: [128, 128, 128, 0.25], hover_ink: [27, 27, 27, 1],
      press: [128, 128, 128, 0.4], max: false, glyph: 10, stroke: 1.1 } });
    // Where each key landed, told once it is let go.
    let landed = 0;
    document.addEventListener('keyup', (e) => {
      if (e.key === 'Shift') return;
      const on = document.activeElement, r = on.getBoundingClientRect();
      const seen = r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
      log({ landed: ++landed, on: on.id || on.tagName, page: document.hasFocus(), seen });
    });
    await at('text', { text: rect('#view') });
    await waitFor(() => sheet.open && /drawn|failed/.test(sheet.dataset.preview || ''), 'the print sheet and its preview');
    await at('sheet');
  )"});
  std::string id = program_window(v);
  ASSERT_FALSE(id.empty()) << v.stderr_text();
  Json shown = wait_at(v, "text");
  ASSERT_TRUE(shown.contains("text")) << shown << v.stderr_text();

  // Presses `key` and answers where it landed.
  int pressed = 0;
  auto press = [&](const std::string& key) {
    keys(key);
    ++pressed;
    Json found;
    v.wait_for([&] {
      for (const Json& r : v.results())
        if (r.is_object() && r.value("landed", 0) == pressed) found = r;
      return !found.is_null();
    }, ceiling);
    EXPECT_EQ(found.value("page", false), true) << "the page lost the keyboard at " << found;
    EXPECT_EQ(found.value("seen", false), true) << "the keyboard is nowhere in sight at " << found;
    return found.value("on", "");
  };
  // Round `order` from wherever the first key lands, forwards or backwards.
  auto goes_round = [&](const std::vector<std::string>& order, const std::string& key, int times) {
    std::vector<std::string> landed, wanted;
    for (int i = 0; i < times; ++i) landed.push_back(press(key));
    auto at = std::find(order.begin(), order.end(), landed[0]);
    ASSERT_NE(at, order.end()) << key << " first landed on " << landed[0];
    std::size_t i = static_cast<std::size_t>(at - order.begin()), n = order.size();
    for (int k = 0; k < times; ++k, i = key == "Tab" ? (i + 1) % n : (i + n - 1) % n) wanted.push_back(order[i]);
    EXPECT_EQ(Json(landed), Json(wanted)) << key;
  };

  click(id, shown["text"]);
  const std::vector<std::string> page = {"open",  "types-button", "about-button", "minimize",       "maximize",
                                         "close", "save-copy",    "print",        "show-in-folder", "properties"};
  goes_round(page, "Tab", 12);
  goes_round(page, "shift+Tab", 12);

  // A sheet, opened from the keyboard: Save as PDF is the one destination without a printing
  // system.
  for (int i = 0; i < 12 && press("Tab") != "print"; ++i) {
  }
  keys("Return");
  Json sheet = wait_at(v, "sheet");
  ASSERT_EQ(sheet.is_object() ? sheet.value("at", "") : "", "sheet") << sheet << v.stderr_text();
  const std::vector<std::string> print = {"print-printer-0", "print-paper",  "print-portrait",
                                          "print-pages",     "print-cancel", "print-run"};
  goes_round(print, "Tab", 8);
  goes_round(print, "shift+Tab", 8);
}

}  // namespace
}  // namespace e2e
