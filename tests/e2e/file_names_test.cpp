// File names are bytes on this system, and not always UTF-8: a name in an older encoding is
// shown, read, watched and listed like any other, and every path the page is given comes back
// to the very same bytes.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Waits in the page for a condition, polling, up to a generous ceiling.
const std::string until = R"(
  const until = async (cond, ms) => {
    for (const end = Date.now() + ms; Date.now() < end && !cond();) await new Promise((r) => setTimeout(r, 50));
    return cond();
  };
  const shownText = () => { const t = document.querySelector('.file-text'); return t ? t.textContent : null; };
)";

TEST(FileNames, ALatin1StartFileIsShownReadWatchedAndReloaded) {
  Sandbox box;
  // "café.txt" in Latin-1, given relative to the current folder.
  std::string doc = box.write("docs/caf\xE9.txt", "first version");
  Viewer v(box, {.args = {"docs/caf\xE9.txt"}, .script = until + R"(
    await log(await until(() => shownText() === 'first version', 30000));
    // The page's strings hold the stray byte as a lone surrogate; logged as JSON text.
    await log(JSON.stringify(shownPath));
    await log(await vorn.invoke('file_size', { path: shownPath }));
    const head = new Uint8Array(await vorn.invoke('read_range', { path: shownPath, offset: 0, length: 5 }));
    await log(new TextDecoder().decode(head));
    await vorn.invoke('watch_file', { path: shownPath });
    await log('watching');
    await log(await until(() => shownText() === 'second version', 30000));
  )", .cwd = box.root()});
  // The page watches the file now: its own call was answered.
  auto watching = [&] {
    auto r = v.results();
    return std::find(r.begin(), r.end(), Json("watching")) != r.end() || (!r.empty() && r.back() == "DONE");
  };
  ASSERT_TRUE(v.wait_for(watching, 60s)) << v.stderr_text();
  // An editor's save: a new file renamed onto the old one.
  box.write("docs/.swap", "second version");
  ASSERT_EQ(std::rename(box.path("docs/.swap").c_str(), doc.c_str()), 0);
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 7u) << v.stderr_text();
  EXPECT_EQ(r[0], true);
  EXPECT_EQ(r[1], "\"" + box.path("docs") + "/caf\\udce9.txt\"");  // made absolute when recorded
  EXPECT_EQ(r[2], 13);
  EXPECT_EQ(r[3], "first");
  EXPECT_EQ(r[5], true);
}

// The same Latin-1 name through the other commands that take or give a name or a path: each
// answers as for any other name, and what the host wrote is there under the very bytes.
TEST(FileNames, ALatin1NameTravelsThroughTheCommandsThatCarryNames) {
  Sandbox box;
  std::string doc = box.write("caf\xE9/na\xEFve.txt", "latin-1 text");
  // A bookmark of the Latin-1 folder, for the places tree; a folder opener that records what it got.
  box.write("config/gtk-3.0/bookmarks", "file://" + box.path("caf%E9") + "\n");
  const std::string record = box.path("opened.txt");
  std::string recorder = box.write("bin/record", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  box.write("data/applications/folder-opener.desktop",
            "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + recorder + " %f\nMimeType=inode/directory;\n");
  box.write("config/mimeapps.list", "[Default Applications]\ninode/directory=folder-opener.desktop\n");
  Viewer v(box, {.args = {doc}, .script = until + R"(
    await until(() => shownText() === 'latin-1 text', 30000);
    const dir = shownPath.slice(0, shownPath.lastIndexOf('/'));
    const name = shownPath.slice(dir.length + 1);
    const cases = {
      // The address names the file by its bytes, percent-encoded.
      media_url: async () => (await vorn.invoke('media_url', { path: shownPath })).endsWith('%2Fcaf%E9%2Fna%EFve.txt'),
      list_dir: async () => (await vorn.invoke('list_dir', { path: dir })).entries.some((e) => e.path === shownPath && e.name === name),
      tree_roots: async () => (await vorn.invoke('tree_roots')).some((g) => g.items.some((p) => p.path === dir)),
      save_copy_in: async () => {
        const outcome = await vorn.invoke('save_copy_in', new Uint8Array([104, 105]),
          { 'x-vorn-folder': headerName(dir), 'x-vorn-name': headerName('copy of ' + name) });
        return outcome.ok && outcome.saved === dir + '/copy of ' + name;
      },
      watch_file: async () => (await vorn.invoke('watch_file', { path: shownPath })) === null,
      show_in_folder: async () => (await vorn.invoke('show_in_folder', { path: shownPath })) === null,
    };
    const answers = {};
    for (const [command, ask] of Object.entries(cases))
      answers[command] = await ask().catch((e) => String(e));
    await log(answers);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], Json({{"media_url", true}, {"list_dir", true}, {"tree_roots", true}, {"save_copy_in", true},
                        {"watch_file", true}, {"show_in_folder", true}}));
  EXPECT_EQ(read_all(box.path("caf\xE9/copy of na\xEFve.txt")), "hi");
  ASSERT_TRUE(wait_for_file(record, [](const std::string& text) { return !text.empty(); })) << v.stderr_text();
  EXPECT_EQ(read_all(record), box.path("caf\xE9") + "\n");
}

TEST(FileNames, AListedLatin1EntryOpensWithPeek) {
  Sandbox box;
  box.write("docs/na\xEFve.txt", "listed, never opened");
  box.write("docs/plain.txt", "plain");
  Viewer v(box, {.script = R"(
    const listing = await vorn.invoke('list_dir', { path: )" + Json(box.path("docs")).dump() + R"( });
    const entry = listing.entries.find((e) => e.name.includes('\udcef'));
    await log([listing.entries.length, JSON.stringify(entry.name), JSON.stringify(entry.path)]);
    const packet = await vorn.invoke('peek_file', { path: entry.path });
    const n = new DataView(packet).getUint32(0, true);
    const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(packet, 4, n)));
    await log([meta.path === entry.path, new TextDecoder().decode(new Uint8Array(packet, 4 + n))]);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({2, "\"na\\udcefve.txt\"", "\"" + box.path("docs") + "/na\\udcefve.txt\""}));
  EXPECT_EQ(r[1], Json::array({true, "listed, never opened"}));
}

}  // namespace
}  // namespace e2e
