// The page's Open sheet through the real window, clicked as a person does: the places tree
// lists the sandbox's desktop folders and bookmarks beside the folder listing, the network's
// answer stands in words, a file picked there is shown, and the desktop's file manager (on a
// private session bus) is asked to show it and its properties.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

TEST(OpenSheet, ThePlacesTreeListsTheDesktopsFoldersAndOpensAFile) {
  Sandbox box;
  const std::string home = box.path("home");
  for (const char* f : {"home/Schreibtisch", "home/Music", "home/src/vorn"}) std::filesystem::create_directories(box.path(f));
  box.write("home/Downloads/notes 1.txt", "downloaded notes");
  box.write("home/Downloads/Older/.keep", "");
  box.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  box.write("config/gtk-3.0/bookmarks", "file://" + home + "/src/vorn Vorn sources\n");
  PrivateBus bus(box, "session-bus");
  ASSERT_TRUE(bus.ready()) << bus.log();
  Background files({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/e2e/peers/desktop_services.py"},
                   box.path("services.log"), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(files.wait_for_output("\"ready\"", 30s)) << files.output();

  Viewer v(box, {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + box.path("run/no-system-bus")}},
                 .script = std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('open-sheet');
    const places = () => [...sheet.querySelectorAll('.tree-group')].map((g) =>
      [g.querySelector('h3').textContent, [...g.querySelectorAll('.place')].map((b) => b.textContent)]);
    const place = (label) => [...sheet.querySelectorAll('.place')].find((b) => b.textContent === label);
    const entry = (name) => [...sheet.querySelectorAll('#open-entries .entry')].find((b) => b.textContent.startsWith(name));
    const settled = () => sheet.dataset.listing && sheet.dataset.listing !== 'busy';
    await at('start', () => ({ open: rect('#open') }));
    await waitFor(() => sheet.open && sheet.dataset.tree === 'roots' && settled(), 'the Open sheet');
    await at('tree', () => ({ places: places(), listing: $('open-path').textContent,
                              network: rect(place('Network')), downloads: rect(place('Downloads')) }));
    await waitFor(() => settled() && $('open-status').classList.contains('error'), 'the network\'s answer');
    await at('network', () => ({ status: $('open-status').textContent, downloads: rect(place('Downloads')) }));
    await waitFor(() => settled() && entry('notes 1.txt'), 'the Downloads folder');
    await at('downloads', () => ({ path: $('open-path').textContent,
      entries: [...sheet.querySelectorAll('#open-entries .entry-name')].map((e) => e.textContent),
      notes: rect(entry('notes 1.txt')) }));
    await waitFor(() => !sheet.open && document.querySelector('.file-text'), 'the picked file');
    await at('shown', () => ({ name: document.querySelector('.file-name').textContent,
      text: document.querySelector('.file-text').textContent, title: document.title,
      folder: rect('#show-in-folder'), properties: rect('#properties') }));
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json start = wait_at(v, "start");
  ASSERT_TRUE(start.contains("open")) << start << v.stderr_text();
  click(window, start["open"]);

  // The desktop's folders, its bookmarks and the network, beside the Documents folder or home.
  Json tree = wait_at(v, "tree");
  ASSERT_TRUE(tree.contains("places")) << tree << v.stderr_text();
  EXPECT_EQ(tree["places"][0], Json::parse(R"(["Quick access",["Schreibtisch","Downloads","Home","Vorn sources"]])"))
      << tree["places"];
  EXPECT_EQ(tree["places"].back(), Json::parse(R"(["Network",["Network"]])")) << tree["places"];
  EXPECT_EQ(tree["listing"], home);

  // Without a network service the network's answer is said in words where it was asked.
  click(window, tree["network"]);
  Json network = wait_at(v, "network");
  ASSERT_TRUE(network.contains("status")) << network << v.stderr_text();
  EXPECT_EQ(network["status"], "Windows did not answer") << network;

  click(window, network["downloads"]);
  Json downloads = wait_at(v, "downloads");
  ASSERT_TRUE(downloads.contains("notes")) << downloads << v.stderr_text();
  EXPECT_EQ(downloads["path"], home + "/Downloads");
  EXPECT_EQ(downloads["entries"], Json({"Older/", "notes 1.txt"}));
  click(window, downloads["notes"]);

  Json shown = wait_at(v, "shown");
  ASSERT_TRUE(shown.contains("folder")) << shown << v.stderr_text();
  EXPECT_EQ(shown["name"], "notes 1.txt");
  EXPECT_EQ(shown["text"], "downloaded notes");
  EXPECT_EQ(shown["title"], "notes 1.txt \u2014 Vorn");

  // The shown file in the desktop's file manager, then its properties there.
  const std::string uri = "file://" + box.path("home/Downloads/notes%201.txt");
  click(window, shown["folder"]);
  EXPECT_TRUE(files.wait_for_output("\"ShowItems\", \"uris\": [\"" + uri + "\"]", 60s)) << files.output();
  click(window, shown["properties"]);
  EXPECT_TRUE(files.wait_for_output("\"ShowItemProperties\", \"uris\": [\"" + uri + "\"]", 60s)) << files.output();
}

}  // namespace
}  // namespace e2e
