// The page browses folders: a listed folder lets it peek at files it never opened, places name
// the usual folders, and the Open button opens a file the user picks.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

TEST(FolderBrowsing, ListedFolderLetsThePagePeekAtItsFiles) {
  Sandbox box;
  box.write("home/Documents/report 10.txt", "ten");
  box.write("home/Documents/report 9.txt", "nine");
  box.write("home/Documents/.hidden", "dot");
  box.write("home/Documents/Letters/.keep", "");
  std::string unlisted = box.write("home/Elsewhere/secret.txt", "secret");
  fs::create_directories(box.path("home/Pictures"));
  Viewer v(box, {.script = R"(
    const peek = (path) => vorn.invoke('peek_file', { path }).then((b) => {
      const n = new DataView(b).getUint32(0, true);
      return JSON.parse(new TextDecoder().decode(new Uint8Array(b, 4, n))).name;
    }, (e) => e);
    const docs = )" + Json(box.path("home/Documents/report 9.txt")).dump() + R"(;
    await log(await peek(docs));
    const listing = await vorn.invoke('list_dir', { path: null });
    await log([listing.path, listing.parent, listing.error, listing.entries.map((e) => [e.name, e.dir, e.size])]);
    await log(Object.keys(listing).concat(Object.keys(listing.entries[0])));
    await log(await peek(docs));
    await log(await peek()" + Json(unlisted).dump() + R"());
    await log((await vorn.invoke('places')).map((p) => [p.label, p.path]));
    await log(await vorn.invoke('list_dir', { path: 7 }).catch((e) => e));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 8u) << v.stderr_text();
  EXPECT_EQ(r[0], "That file is not in a folder you have open.");
  EXPECT_EQ(r[1], Json::array({box.path("home/Documents"), box.path("home"), nullptr,
                               Json::array({Json::array({"Letters", true, 0}), Json::array({"report 9.txt", false, 4}),
                                            Json::array({"report 10.txt", false, 3})})}));
  EXPECT_EQ(r[2], Json::array({"path", "parent", "entries", "error", "name", "path", "dir", "size", "modified"}));
  EXPECT_EQ(r[3], "report 9.txt");
  EXPECT_EQ(r[4], "That file is not in a folder you have open.");
  EXPECT_EQ(r[5], Json::array({Json::array({"Documents", box.path("home/Documents")}),
                               Json::array({"Pictures", box.path("home/Pictures")}),
                               Json::array({"Home", box.path("home")})}));
  EXPECT_EQ(r[6], "invalid args `path` for command `list_dir`: invalid type: integer `7`, expected a string");
}

TEST(OpenButton, OpensTheFileTheUserPicks) {
  Sandbox box;
  std::string picked = box.write("picked/notes for today.txt", "what the user picked");
  Viewer v(box, {.script = R"(
    // The page's Open sheet offers the system's dialog too.
    document.getElementById('open').click();
    document.getElementById('open-system').click();
    await until(() => document.querySelector('.file-name'), 'the picked file');
    await log([document.querySelector('.file-name') && document.querySelector('.file-name').textContent,
               document.querySelector('.file-text') && document.querySelector('.file-text').textContent, document.title]);
    await log(await vorn.invoke('file_size', { path: )" + Json(picked).dump() + R"( }).catch((e) => e));
  )"});
  // The toolkit's own dialog, answered as a user would: "/" opens its location field, the
  // path is typed over what the field holds, Return. The dialog makes the field and checks a
  // typed path on its own time, and drops keys that come before; so the path is typed again,
  // and Return pressed again, until the dialog has taken it and gone.
  std::string id = wait_for_window("^Open$");
  ASSERT_FALSE(id.empty()) << v.stderr_text();
  ASSERT_EQ(sh("xdotool windowfocus --sync " + id + " type /").status, 0);
  EXPECT_TRUE(wait_until([&] {
    sh("xdotool windowfocus --sync " + id + " key ctrl+a type --delay 5 '" + picked + "' 2>/dev/null");
    for (int i = 0; i < 3; ++i) {
      if (windows_named("^Open$").empty()) return true;
      sh("xdotool windowfocus --sync " + id + " key Return 2>/dev/null");
      if (wait_until([] { return windows_named("^Open$").empty(); }, 1s)) return true;
    }
    return false;
  }));
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({"notes for today.txt", "what the user picked", "notes for today.txt \u2014 Vorn"}));
  EXPECT_EQ(r[1], 20);
}

}  // namespace
}  // namespace e2e
