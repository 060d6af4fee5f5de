// The page as a person meets it in the real window: its colours follow the window's light or
// dark look, whichever way the desktop says it, each window keeps the look it was opened with,
// and the Open sheet is walked with the keyboard alone.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

// The desktop's colour scheme as GNOME keeps it, read through a settings file of the sandbox.
void desktop_scheme(const Sandbox& box, const std::string& scheme) {
  box.write("config/glib-2.0/settings/keyfile", "[org/gnome/desktop/interface]\ncolor-scheme='" + scheme + "'\n");
}

TEST(PageLook, ThePageAndItsSheetsFollowTheWindowsLook) {
  struct Case {
    std::string scheme;
    bool dark;
  };
  for (const Case& c : std::vector<Case>{{"prefer-dark", true}, {"prefer-light", false}, {"default", false}}) {
    SCOPED_TRACE(c.scheme);
    Sandbox box;
    desktop_scheme(box, c.scheme);
    Viewer v(box, {.env = {{"GSETTINGS_BACKEND", "keyfile"}},
                   .unset = {"GTK_THEME"},
                   .script = std::string(page_helpers) + R"(
      const sheet = document.getElementById('open-sheet');
      await at('start', () => ({ open: rect('#open'), view: rect('#view'),
                                 dark: matchMedia('(prefers-color-scheme: dark)').matches }));
      await waitFor(() => sheet.open && sheet.dataset.listing && sheet.dataset.listing !== 'busy', 'the Open sheet');
      await at('sheet', () => ({ sheet: rect(sheet) }));
    )"});
    std::string window = program_window(v);
    ASSERT_FALSE(window.empty()) << v.stderr_text();
    Json start = wait_at(v, "start");
    ASSERT_TRUE(start.contains("open")) << start << v.stderr_text();
    EXPECT_EQ(start["dark"], c.dark);
    Point o = window_origin(window);
    const Json& view = start["view"];
    int page = brightness(screenshot().at(o.x + view[0].get<int>() + view[2].get<int>() / 2,
                                          o.y + view[1].get<int>() + view[3].get<int>() - 8));
    click(window, start["open"]);
    Json opened = wait_at(v, "sheet");
    ASSERT_TRUE(opened.contains("sheet")) << opened << v.stderr_text();
    const Json& r = opened["sheet"];
    int sheet = brightness(screenshot().at(o.x + r[0].get<int>() + 8, o.y + r[1].get<int>() + 8));
    if (c.dark) {
      EXPECT_LT(page, 80);
      EXPECT_LT(sheet, 80);
    } else {
      EXPECT_GT(page, 200);
      EXPECT_GT(sheet, 200);
    }
  }
}

// Two windows opened in two looks: each page keeps the scheme and colours of its own window,
// whichever opened first.
TEST(PageLook, EachWindowKeepsTheLookItWasOpenedWith) {
  for (bool first_dark : {false, true}) {
    SCOPED_TRACE(first_dark ? "dark, then light" : "light, then dark");
    Sandbox box;
    desktop_look(box, first_dark);
    std::string second = box.write("second.txt", "the second window");
    std::string opened = box.write("opened", ""), looked = box.write("looked", "");
    Viewer v(box, {.script = std::string(page_helpers) + R"(
      const look = async () => ({ dark: matchMedia('(prefers-color-scheme: dark)').matches,
                                  body: getComputedStyle(document.body).backgroundColor, view: rect('#view'),
                                  theme: await vorn.invoke('plugin:window|theme') });
      const signal = async (path) => {
        await vorn.invoke('choose_file', { path, limit: 0 });
        await until(async () => (await vorn.invoke('file_size', { path })) > 0, path);
      };
      await at('first', await look());
      await signal()" + Json(opened).dump() + R"();
      await vorn.invoke('new_window', { path: )" + Json(second).dump() + R"( });
      await signal()" + Json(looked).dump() + R"();
      await at('after', await look());
    )"});
    Json first = wait_at(v, "first");
    ASSERT_TRUE(first.contains("view")) << first << v.stderr_text();
    const char* dark_body = "rgb(32, 32, 32)";
    const char* light_body = "rgb(243, 243, 243)";
    EXPECT_EQ(first["dark"], first_dark);
    EXPECT_EQ(first["body"], first_dark ? dark_body : light_body);
    EXPECT_EQ(first["theme"], first_dark ? "dark" : "light");

    // The second window opens in the other look; its page is painted in it: its title bar, which
    // only the page paints, has the bar colour of that look. (Read off the window itself: under
    // no window manager both windows lie at one place.)
    desktop_look(box, !first_dark);
    box.write("opened", "1");
    std::string window = wait_for_window("^second.txt — Vorn$");
    ASSERT_FALSE(window.empty()) << v.stderr_text();
    const std::uint32_t bar = first_dark ? 0xE9E9E9 : 0x2B2B2B;
    std::uint32_t seen = 0;
    EXPECT_TRUE(wait_until([&] { return (seen = screenshot(window).at(first["view"][2].get<int>() / 2, 4)) == bar; }))
        << "the second window's title bar is " << std::hex << seen;

    // The first page is as it was.
    box.write("looked", "1");
    Json after = wait_at(v, "after");
    ASSERT_TRUE(after.contains("dark")) << after << v.stderr_text();
    EXPECT_EQ(after["dark"], first_dark);
    EXPECT_EQ(after["body"], first["body"]);
    EXPECT_EQ(after["theme"], first["theme"]);
  }
}

// What a page is told of the colour scheme: the bare preference query and the colours the page
// leaves to the scheme (color-scheme, light-dark()) answer its own window's look; a compound
// query and a style sheet's @media rule are the engine's own, which follow the toolkit's one
// setting for the whole program (here GTK_THEME), whatever the window's look.
TEST(PageLook, OnlyTheBarePreferenceQueryAnswersTheWindowsLook) {
  struct Case {
    const char* what;
    bool window_dark;
    const char* gtk_theme;
  };
  for (const Case& c : {Case{"a dark window, a light toolkit", true, "Adwaita"},
                        Case{"a light window, a dark toolkit", false, "Adwaita:dark"}}) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    desktop_look(box, c.window_dark);
    Viewer v(box, {.env = {{"GTK_THEME", c.gtk_theme}}, .script = R"(
      const rule = document.createElement('style');
      rule.textContent = ':root { --told: light; } @media (prefers-color-scheme: dark) { :root { --told: dark; } }' +
                         '#probe { color: light-dark(rgb(1, 1, 1), rgb(2, 2, 2)); }';
      document.head.append(rule);
      const probe = document.createElement('i');
      probe.id = 'probe';
      document.body.append(probe);
      await log({
        bare: matchMedia('(prefers-color-scheme: dark)').matches,
        compound: matchMedia('(prefers-color-scheme: dark) and (min-width: 1px)').matches,
        media: getComputedStyle(document.documentElement).getPropertyValue('--told').trim() === 'dark',
        lightDark: getComputedStyle(probe).color === 'rgb(2, 2, 2)',
      });
    )"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 2u) << v.stderr_text();
    const bool toolkit_dark = !c.window_dark;
    EXPECT_EQ(r[0], Json({{"bare", c.window_dark}, {"compound", toolkit_dark}, {"media", toolkit_dark},
                          {"lightDark", c.window_dark}}));
  }
}

// Tab reaches the Open button, Return opens the sheet with the keyboard on the listing, Return
// enters a folder with the keyboard on its first entry, and Return opens that file.
TEST(PageKeys, TheOpenSheetIsWalkedWithTheKeyboard) {
  Sandbox box;
  box.write("home/Letters/to Ada.txt", "Dear Ada");
  Viewer v(box, {.script = std::string(page_helpers) + R"(
    const sheet = document.getElementById('open-sheet');
    const focused = () => document.activeElement && (document.activeElement.id || document.activeElement.textContent);
    const listed = (name) => sheet.open && sheet.dataset.listing && sheet.dataset.listing.endsWith(name);
    await at('start', { shown: true });
    await waitFor(() => document.activeElement && document.activeElement.id === 'open', 'the Open button to take the keyboard');
    await at('tabbed', { focused: focused() });
    await waitFor(() => listed('/home') && document.activeElement.closest('#open-entries'), () => 'the listing; focus on ' + focused());
    await at('home', { focused: focused() });
    await waitFor(() => listed('/Letters') && document.activeElement.closest('#open-entries'), () => 'the folder; focus on ' + focused());
    await at('letters', { focused: focused() });
    await waitFor(() => !sheet.open && document.querySelector('.file-text'), 'the file');
    await at('shown', { text: document.querySelector('.file-text').textContent });
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json start = wait_at(v, "start");
  ASSERT_TRUE(start.contains("shown")) << start << v.stderr_text();
  // The window takes the keyboard as a window manager would give it; the page starts unfocused.
  Shell focus = sh("xdotool windowfocus --sync " + window + " 2>&1");
  ASSERT_EQ(focus.status, 0) << focus.output;
  keys("Tab");
  EXPECT_EQ(wait_at(v, "tabbed")["focused"], "open") << v.stderr_text();
  keys("Return");
  Json home = wait_at(v, "home");
  ASSERT_TRUE(home.contains("focused")) << home << v.stderr_text();
  EXPECT_EQ(home["focused"], "Letters/");
  keys("Return");
  Json letters = wait_at(v, "letters");
  ASSERT_TRUE(letters.contains("focused")) << letters << v.stderr_text();
  EXPECT_EQ(letters["focused"], "to Ada.txt8 bytes");
  keys("Return");
  EXPECT_EQ(wait_at(v, "shown")["text"], "Dear Ada") << v.stderr_text();
}

}  // namespace
}  // namespace e2e
