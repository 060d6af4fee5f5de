// The page as a person meets it in the real window: its colours follow the window's light or
// dark look, whichever way the desktop says it, and the Open sheet is walked with the keyboard
// alone.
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
