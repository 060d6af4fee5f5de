// File associations with the real program and the desktop's own tools: after the program takes
// a type, xdg-mime and gio name it as the default; after it lets go, the previous handler again,
// and the user's own lines as they were. What the program answers is what gio says for the type
// itself: another default chosen with xdg-mime, a list gio cannot read (left as it was), or a
// type opened with the program only through its parent type, is not the program's. The last two
// tests work the page's sheet with the pointer and the keyboard, the second giving back types of
// two names from either name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

const std::string registry_store = "data/com.brevak.vornviewer/registry.json";

void install_viewer(const Sandbox& box, const std::string& id) {
  box.write("data/applications/" + id,
            "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=/bin/true %f\nMimeType=text/markdown;\n");
}

// The first line of `gio mime`: which application gio opens the type with.
std::string gio_default(const std::string& env, const std::string& type) {
  std::string out = sh(env + "gio mime " + type + " 2>&1").output;
  return trimmed(out.substr(0, out.find('\n')));
}

// What xdg-mime, which reads the list line by line, names as the default for `type`.
std::string xdg_default(const std::string& env, const std::string& type) {
  return trimmed(sh(env + "xdg-mime query default " + type).output);
}

std::string gio_names(const std::string& type, const std::string& id) {
  return "Default application for \u201c" + type + "\u201d: " + id;
}

// One run of the program that asks `call` and answers what it answered.
Json answer_of(const Sandbox& box, const std::string& call) {
  Viewer v(box, {.script = "await log(await " + call + ");"});
  auto r = v.wait_done();
  EXPECT_EQ(r.size(), 2u) << v.stderr_text();
  return r.empty() ? Json() : r[0];
}

TEST(FileAssociations, DesktopToolsNameTheProgramAndThenThePreviousHandler) {
  Sandbox box;
  box.write("data/applications/other-viewer.desktop",
            "[Desktop Entry]\nType=Application\nName=Other Viewer\nExec=/bin/true %f\nMimeType=text/markdown;\n");
  box.write("config/mimeapps.list", "# the user's own\n[Default Applications]\ntext/markdown=other-viewer.desktop\n");
  const std::string env = sandbox_env(box);
  ASSERT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");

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
  EXPECT_EQ(xdg_default(env, "text/markdown"), "com.brevak.vornviewer.desktop");
  EXPECT_EQ(gio_default(env, "text/markdown"), gio_names("text/markdown", "com.brevak.vornviewer.desktop"));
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
  EXPECT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");
  EXPECT_EQ(gio_default(env, "text/markdown"), gio_names("text/markdown", "other-viewer.desktop"));
  EXPECT_EQ(trimmed(sh(env + "xdg-mime query default text/plain").output), "com.brevak.vornviewer.desktop");
  EXPECT_EQ(read_all(box.path("config/mimeapps.list")),
            "# the user's own\n[Default Applications]\ntext/markdown=other-viewer.desktop\n"
            "text/plain=com.brevak.vornviewer.desktop;\n");
}

TEST(FileAssociations, AnotherDefaultChosenWithXdgMimeIsNotTheProgramsAnyMore) {
  Sandbox box;
  install_viewer(box, "other-viewer.desktop");
  box.write("config/mimeapps.list", "[Default Applications]\ntext/markdown=other-viewer.desktop\n");
  const std::string env = sandbox_env(box);
  EXPECT_EQ(answer_of(box, "vorn.invoke('assoc_write', { want: ['md'], all: ['md'] })"), Json({"md"}));
  ASSERT_EQ(gio_default(env, "text/markdown"), gio_names("text/markdown", "com.brevak.vornviewer.desktop"));

  // The user picks the other viewer again with the desktop's own tool.
  ASSERT_EQ(sh(env + "xdg-mime default other-viewer.desktop text/markdown").status, 0);
  ASSERT_EQ(gio_default(env, "text/markdown"), gio_names("text/markdown", "other-viewer.desktop"));
  EXPECT_EQ(answer_of(box, "vorn.invoke('assoc_read', { exts: ['md', 'txt'] })"), Json::array());
}

// gio leaves out the whole list for one line it cannot read; xdg-mime reads it line by line.
// Nothing is written into it, so neither names the program, and the answer says so.
TEST(FileAssociations, AListTheDesktopCannotReadTakesNothing) {
  Sandbox box;
  install_viewer(box, "other-viewer.desktop");
  const std::string before = "[Default Applications]\ntext/markdown=other-viewer.desktop\nthis line has no sign\n";
  const std::string list = box.write("config/mimeapps.list", before);
  const std::string env = sandbox_env(box);
  ASSERT_NE(gio_default(env, "text/markdown"), gio_names("text/markdown", "other-viewer.desktop"));
  ASSERT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");
  const std::string plain_before = xdg_default(env, "text/plain");

  EXPECT_EQ(answer_of(box, "vorn.invoke('assoc_write', { want: ['md', 'txt'], all: ['md', 'txt'] })"), Json::array());
  EXPECT_EQ(read_all(list), before);
  EXPECT_FALSE(std::filesystem::exists(box.path("data/applications/com.brevak.vornviewer.desktop")));
  EXPECT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");
  EXPECT_EQ(xdg_default(env, "text/plain"), plain_before);
  EXPECT_NE(gio_default(env, "text/markdown"), gio_names("text/markdown", "com.brevak.vornviewer.desktop"));
  EXPECT_NE(gio_default(env, "text/plain"), gio_names("text/plain", "com.brevak.vornviewer.desktop"));
}

// Every type the page shows is asked, as the types sheet asks them. A type that the desktop opens
// with the program only because its parent type is the program's (Markdown, logs, CSV and XML
// are all plain text) is not taken: only the types taken, with every extension of their MIME
// type, come back, and letting go gives each type the default it had.
TEST(FileAssociations, ATypeIsTakenAloneNotThroughItsParent) {
  const std::string page_types = "[...TEXT, ...SOUND.keys(), ...FILM.keys()]";
  const std::vector<std::string> types = {"text/plain", "text/markdown", "text/csv"};
  struct Case {
    const char* what;
    std::string want;
    Json taken;
    std::vector<std::string> ours;
    std::optional<std::string> list;
  };
  const Case cases[] = {
      {"plain text, another viewer's before", "['txt']", {"txt"}, {"text/plain"},
       "[Default Applications]\ntext/plain=other-viewer.desktop\n"},
      {"plain text, no list before", "['txt']", {"txt"}, {"text/plain"}, std::nullopt},
      {"Markdown under both its names", "['md']", {"markdown", "md"}, {"text/markdown"},
       "[Default Applications]\ntext/plain=other-viewer.desktop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("data/applications/other-viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Other Viewer\nExec=/bin/true %f\nMimeType=text/plain;\n");
    if (c.list) box.write("config/mimeapps.list", *c.list);
    const std::string env = sandbox_env(box);
    std::map<std::string, std::string> before;
    for (const auto& t : types) before[t] = xdg_default(env, t);

    {
      Viewer v(box, {.script = "const all = " + page_types + ";\n"
                               "await log(await vorn.invoke('assoc_write', { want: " + c.want + ", all }));\n"
                               "await log(await vorn.invoke('assoc_read', { exts: all }));"});
      auto r = v.wait_done();
      ASSERT_EQ(r.size(), 3u) << v.stderr_text();
      EXPECT_EQ(r[0], c.taken);
      EXPECT_EQ(r[1], c.taken) << "read back";
    }
    for (const auto& t : types) {
      bool ours = std::find(c.ours.begin(), c.ours.end(), t) != c.ours.end();
      EXPECT_EQ(xdg_default(env, t), ours ? "com.brevak.vornviewer.desktop" : before[t]) << t;
    }

    EXPECT_EQ(answer_of(box, "vorn.invoke('assoc_write', { want: [], all: " + page_types + " })"), Json::array());
    for (const auto& t : types) EXPECT_EQ(xdg_default(env, t), before[t]) << t << " after letting go";
    if (c.list) {
      EXPECT_EQ(read_all(box.path("config/mimeapps.list")), *c.list);
    }
  }
}

// Taking a type and letting it go gives back the very default the desktop had, and the user's
// file word for word: with two lines for the type (gio reads the later), and with a registry
// store damaged in between (kept aside, and said so).
TEST(FileAssociations, TakeAndReleaseLeaveTheDesktopsEarlierDefault) {
  struct Case {
    const char* what;
    std::string list;
    bool damage_store;
  };
  const Case cases[] = {
      {"two lines for the type",
       "# the user's own\n[Default Applications]\ntext/markdown=first-viewer.desktop\n"
       "text/markdown=other-viewer.desktop;\nimage/png=first-viewer.desktop\n",
       false},
      {"a damaged registry store", "[Default Applications]\ntext/markdown = other-viewer.desktop\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    install_viewer(box, "first-viewer.desktop");
    install_viewer(box, "other-viewer.desktop");
    const std::string list = box.write("config/mimeapps.list", c.list);
    const std::string env = sandbox_env(box);
    const std::string earlier = gio_names("text/markdown", "other-viewer.desktop");
    ASSERT_EQ(gio_default(env, "text/markdown"), earlier);

    EXPECT_EQ(answer_of(box, "vorn.invoke('assoc_write', { want: ['md'], all: ['md'] })"), Json({"md"}));
    EXPECT_EQ(gio_default(env, "text/markdown"), gio_names("text/markdown", "com.brevak.vornviewer.desktop"));
    const std::string garbage = "{\"software\\\\classes\\\\.md\": {\"na";
    if (c.damage_store) box.write(registry_store, garbage);

    Viewer v(box, {.script = "await log(await vorn.invoke('assoc_write', { want: [], all: ['md'] }));"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 2u) << v.stderr_text();
    EXPECT_EQ(r[0], Json::array());
    EXPECT_EQ(gio_default(env, "text/markdown"), earlier);
    EXPECT_EQ(read_all(list), c.list);
    if (c.damage_store) {
      const std::string aside = box.path(registry_store) + ".damaged-1";
      EXPECT_EQ(read_all(aside), garbage);
      EXPECT_NE(v.stderr_text().find("registry: " + box.path(registry_store) + " could not be read; it was kept as " +
                                     aside + " and a new store begun\n"),
                std::string::npos)
          << v.stderr_text();
    }
  }
}

TEST(FileAssociations, ATypeTakenInTheSheetIsTheDesktopsDefault) {
  Sandbox box;
  box.write("data/applications/other-viewer.desktop",
            "[Desktop Entry]\nType=Application\nName=Other Viewer\nExec=/bin/true %f\nMimeType=text/markdown;\n");
  box.write("config/mimeapps.list", "[Default Applications]\ntext/markdown=other-viewer.desktop\n");
  const std::string env = sandbox_env(box);
  ASSERT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");

  Viewer v(box, {.script = std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('types-sheet');
    const ticked = () => [...sheet.querySelectorAll('input[name="types-ext"]')].filter((b) => b.checked).map((b) => b.value);
    await at('start', () => ({ types: rect('#types-button') }));
    await waitFor(() => sheet.open && sheet.dataset.state === 'read', 'the file types');
    await at('sheet', () => ({ ticked: ticked(), md: rect($('types-md').parentElement) }));
    await waitFor(() => sheet.dataset.state === 'written' && ticked().includes('md'), () => 'md taken; ' + ticked() + ' ' + sheet.dataset.state + ' ' + $('types-status').textContent);
    await at('md', () => ({ ticked: ticked(), focus: document.activeElement.id, status: $('types-status').textContent }));
    await waitFor(() => sheet.dataset.state === 'written' && ticked().includes('csv'), () => 'csv; ' + ticked());
    await at('csv', () => ({ ticked: ticked(), focus: document.activeElement.id }));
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

  // Ticked with the pointer: the desktop opens both names of Markdown with the program now, and
  // the sheet says so.
  click(window, sheet["md"]);
  Json md = wait_at(v, "md");
  EXPECT_EQ(md["ticked"], Json({"md", "markdown"})) << md;
  EXPECT_EQ(md["focus"], "types-md");
  EXPECT_EQ(md["status"], "");
  // The type after the next with the keyboard.
  keys("Tab Tab space");
  Json csv = wait_at(v, "csv");
  EXPECT_EQ(csv["ticked"], Json({"md", "markdown", "csv"})) << csv;
  EXPECT_EQ(csv["focus"], "types-csv");
  keys("Escape");
  EXPECT_EQ(wait_at(v, "closed")["at"], "closed") << v.stderr_text();

  EXPECT_EQ(xdg_default(env, "text/markdown"), "com.brevak.vornviewer.desktop");
  EXPECT_EQ(xdg_default(env, "text/csv"), "com.brevak.vornviewer.desktop");
  EXPECT_NE(xdg_default(env, "text/plain"), "com.brevak.vornviewer.desktop");
}

// A type with two names in the sheet: ticking either name takes the type, both names ticked;
// taking the tick off either gives it back, both names unticked, with no word of a failure, and
// the user's list and the desktop's defaults are as they were.
TEST(FileAssociations, ATypeWithTwoNamesIsGivenBackFromEitherName) {
  Sandbox box;
  install_viewer(box, "other-viewer.desktop");
  const std::string before = "[Default Applications]\ntext/markdown=other-viewer.desktop\n";
  const std::string list = box.write("config/mimeapps.list", before);
  const std::string env = sandbox_env(box);
  const std::string film_before = xdg_default(env, "video/mp4");
  ASSERT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");

  struct Step {
    const char* click;
    Json ticked;
  };
  const std::vector<Step> steps = {{"md", {"markdown", "md"}}, {"markdown", Json::array()},
                                   {"markdown", {"markdown", "md"}}, {"md", Json::array()},
                                   {"m4v", {"m4v", "mp4"}}, {"mp4", Json::array()}};
  Json plan = Json::array();
  for (const Step& s : steps) plan.push_back({s.click, s.ticked});
  Viewer v(box, {.script = std::string(page_helpers) + "const plan = " + plan.dump() + ";\n" + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('types-sheet');
    const ticked = () => [...sheet.querySelectorAll('input[name="types-ext"]')].filter((b) => b.checked).map((b) => b.value).sort();
    await at('start', () => ({ types: rect('#types-button') }));
    await waitFor(() => sheet.open && sheet.dataset.state === 'read', 'the file types');
    for (const [i, [name, want]] of plan.entries()) {
      await at('step' + i, () => ({ box: rect($('types-' + name).parentElement) }));
      await waitFor(() => sheet.dataset.state === 'written' && JSON.stringify(ticked()) === JSON.stringify(want),
                    () => 'after .' + name + ': ' + ticked() + ' ' + sheet.dataset.state + ' ' + $('types-status').textContent);
      await log({ step: i, status: $('types-status').textContent });
    }
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json start = wait_at(v, "start");
  ASSERT_TRUE(start.contains("types")) << start << v.stderr_text();
  click(window, start["types"]);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::string("step ") + std::to_string(i) + ": ." + steps[i].click);
    Json at = wait_at(v, "step" + std::to_string(i));
    ASSERT_TRUE(at.contains("box")) << at << v.stderr_text();
    click(window, at["box"]);
    if (i == 1) {
      // Given back from its second name: the list and the desktop as they were.
      ASSERT_TRUE(v.wait_for_result(Json{{"step", 1}, {"status", ""}})) << v.results().back();
      EXPECT_EQ(read_all(list), before);
      EXPECT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");
    }
  }
  auto r = v.wait_done();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "DONE") << r.back();
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_NE(std::find(r.begin(), r.end(), Json{{"step", i}, {"status", ""}}), r.end()) << "step " << i;
  EXPECT_EQ(read_all(list), before);
  EXPECT_EQ(xdg_default(env, "text/markdown"), "other-viewer.desktop");
  EXPECT_EQ(xdg_default(env, "video/mp4"), film_before);
}

}  // namespace
}  // namespace e2e
