// File associations with the real program and the desktop's own tools: after the program takes
// a type, xdg-mime and gio name it as the default; after it lets go, the previous handler again.
// The last test takes types in the page's sheet, with the pointer and the keyboard.
#include <gtest/gtest.h>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(FileAssociations, DesktopToolsNameTheProgramAndThenThePreviousHandler) {
  Sandbox box;
  box.write("data/applications/other-viewer.desktop",
            "[Desktop Entry]\nType=Application\nName=Other Viewer\nExec=/bin/true %f\nMimeType=text/markdown;\n");
  box.write("config/mimeapps.list", "# the user's own\n[Default Applications]\ntext/markdown=other-viewer.desktop\n");
  const std::string env = sandbox_env(box);
  auto xdg_default = [&] { return trimmed(sh(env + "xdg-mime query default text/markdown").output); };
  auto gio_default = [&] {
    std::string out = sh(env + "gio mime text/markdown").output;
    return trimmed(out.substr(0, out.find('\n')));
  };
  ASSERT_EQ(xdg_default(), "other-viewer.desktop");

  {
    Viewer v(box, {.script = R"(
      await log(await vorn.invoke('assoc_write', { want: ['md', 'markdown'], all: ['txt', 'markdown', 'md'] }));
      await log(await vorn.invoke('assoc_read', { exts: ['md', 'txt'] }));
    )"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    EXPECT_EQ(r[0], Json({"markdown", "md"}));
    EXPECT_EQ(r[1], Json({"md"}));
  }
  EXPECT_EQ(xdg_default(), "com.brevak.vornviewer.desktop");
  EXPECT_EQ(gio_default(), "Default application for \u201ctext/markdown\u201d: com.brevak.vornviewer.desktop");
  // The entry starts this very program with the file.
  std::string entry = read_all(box.path("data/applications/com.brevak.vornviewer.desktop"));
  EXPECT_NE(entry.find(std::string("Exec=\"") + VORN_VIEWER_PATH + "\" %f\n"), std::string::npos) << entry;

  {
    Viewer v(box, {.script = R"(
      await log(await vorn.invoke('assoc_write', { want: ['txt'], all: ['txt', 'markdown', 'md'] }));
    )"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 2u) << v.stderr_text();
    EXPECT_EQ(r[0], Json({"txt"}));
  }
  EXPECT_EQ(xdg_default(), "other-viewer.desktop");
  EXPECT_EQ(gio_default(), "Default application for \u201ctext/markdown\u201d: other-viewer.desktop");
  EXPECT_EQ(trimmed(sh(env + "xdg-mime query default text/plain").output), "com.brevak.vornviewer.desktop");
  EXPECT_EQ(read_all(box.path("config/mimeapps.list")),
            "# the user's own\n[Default Applications]\ntext/markdown=other-viewer.desktop\n"
            "text/plain=com.brevak.vornviewer.desktop;\n");
}

TEST(FileAssociations, ATypeTakenInTheSheetIsTheDesktopsDefault) {
  Sandbox box;
  box.write("data/applications/other-viewer.desktop",
            "[Desktop Entry]\nType=Application\nName=Other Viewer\nExec=/bin/true %f\nMimeType=text/markdown;\n");
  box.write("config/mimeapps.list", "[Default Applications]\ntext/markdown=other-viewer.desktop\n");
  const std::string env = sandbox_env(box);
  auto xdg_default = [&](const std::string& type) { return trimmed(sh(env + "xdg-mime query default " + type).output); };
  ASSERT_EQ(xdg_default("text/markdown"), "other-viewer.desktop");

  Viewer v(box, {.script = std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('types-sheet');
    const ticked = () => [...sheet.querySelectorAll('input[name="types-ext"]')].filter((b) => b.checked).map((b) => b.value);
    await at('start', () => ({ types: rect('#types-button') }));
    await waitFor(() => sheet.open && sheet.dataset.state === 'read', 'the file types');
    await at('sheet', () => ({ ticked: ticked(), md: rect($('types-md').parentElement) }));
    await waitFor(() => sheet.dataset.state === 'written' && ticked().includes('md'), () => 'md taken; ' + ticked() + ' ' + sheet.dataset.state + ' ' + $('types-status').textContent);
    await at('md', () => ({ ticked: ticked(), focus: document.activeElement.id, status: $('types-status').textContent }));
    await waitFor(() => sheet.dataset.state === 'written' && ticked().includes('markdown'), () => 'markdown; ' + ticked());
    await at('markdown', () => ({ ticked: ticked(), focus: document.activeElement.id }));
    await waitFor(() => !sheet.open, 'the sheet to close');
    await at('closed');
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json start = wait_at(v, "start");
  ASSERT_TRUE(start.contains("types")) << start << v.stderr_text();
  click(window, start["types"]);
  Json sheet = wait_at(v, "sheet");
  ASSERT_TRUE(sheet.contains("md")) << sheet << v.stderr_text();
  EXPECT_EQ(sheet["ticked"], Json::array());

  // Ticked with the pointer, and the next type with the keyboard.
  click(window, sheet["md"]);
  Json md = wait_at(v, "md");
  EXPECT_EQ(md["ticked"], Json({"md"})) << md;
  EXPECT_EQ(md["focus"], "types-md");
  EXPECT_EQ(md["status"], "");
  keys("Tab space");
  Json markdown = wait_at(v, "markdown");
  EXPECT_EQ(markdown["ticked"], Json({"md", "markdown"})) << markdown;
  EXPECT_EQ(markdown["focus"], "types-markdown");
  keys("Escape");
  EXPECT_EQ(wait_at(v, "closed")["at"], "closed") << v.stderr_text();

  EXPECT_EQ(xdg_default("text/markdown"), "com.brevak.vornviewer.desktop");
  EXPECT_NE(xdg_default("text/plain"), "com.brevak.vornviewer.desktop");
}

}  // namespace
}  // namespace e2e
