// Handing files and choices to the desktop, with the real program: a file manager on a private
// session bus is asked to show a file and its properties, the screen saver is held and let go
// (at exit too), the opener stands in where no file manager answers, the default-apps settings
// open (or the page hears in words that they cannot), and the colour dialog answers what the
// user picked while other commands go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

// The peer stands in for the desktop's services on the private bus; calls() reads each call back
// from its output as a line of JSON.
const std::string services = std::string(VORN_SOURCE_DIR) + "/tests/e2e/peers/desktop_services.py";

// Keeps only the lines that parse to JSON objects, so a line such as "ready", or any line that is
// not JSON, is skipped.
std::vector<Json> calls(const Background& peer) {
  std::vector<Json> out;
  std::istringstream in(peer.output());
  for (std::string line; std::getline(in, line);) {
    // With false as its third argument, parse answers a discarded value instead of throwing, and
    // that value is not an object.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

TEST(DesktopServices, FileManagerShowsTheFileAndTheScreenSaverIsHeldAndLetGo) {
  Sandbox box;
  // The space in the name reaches the file manager as %20 in the URI.
  std::string file = box.write("docs/report one.zip", "zip");
  std::string signal = box.write("signal", "");
  PrivateBus bus(box, "session-bus");
  ASSERT_TRUE(bus.ready()) << bus.log();
  // The peer and the viewer share the same bus address, so the viewer's calls reach the peer.
  Background peer({"/usr/bin/python3", services}, box.path("services.log"), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  // The viewer starts only after the peer is on the bus, so no early call goes unanswered.
  ASSERT_TRUE(peer.wait_for_output("\"ready\"", 30s)) << peer.output();

  Viewer v(box, {.args = {file},
                 .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                 .script = std::string(page_helpers) + R"(
    const file = )" + Json(file).dump() + R"(, signal = )" + Json(signal).dump() + R"(;
    await log(await vorn.invoke('show_in_folder', { path: file + '::inner/a.txt' }));
    await log(await vorn.invoke('file_properties', { path: file }));
    await log(await vorn.invoke('show_in_folder', { path: file + '.other' }).catch((e) => e));
    await vorn.invoke('choose_file', { path: signal, limit: 0 });
    await vorn.invoke('hold_awake', { on: true });
    // The test writes to the signal file once it has seen the hold.
    const signalled = (size) => waitFor(async () => (await vorn.invoke('file_size', { path: signal })) === size,
                                        'the signal file of ' + size + ' bytes');
    await signalled(1);
    await vorn.invoke('hold_awake', { on: false });
    await signalled(2);
    await log(await vorn.invoke('hold_awake', { on: true }));
  )"});
  // Lock-step: the test sees the hold at the peer and writes one byte, the page lets go, and then
  // the test sees the release and writes a second byte. This fixes the order of the peer's calls
  // for the checks below.
  ASSERT_TRUE(peer.wait_for_output("\"Inhibit\"", 60s)) << v.stderr_text();
  box.write("signal", "1");
  ASSERT_TRUE(peer.wait_for_output("\"UnInhibit\"", 60s)) << v.stderr_text();
  box.write("signal", "12");
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 5u) << v.stderr_text();
  EXPECT_EQ(r[0], nullptr);
  EXPECT_EQ(r[1], nullptr);
  // A path other than the file the viewer was given is refused in words, and the peer never hears
  // of it.
  EXPECT_EQ(r[2], "not a file Vorn opened");
  EXPECT_EQ(r[3], nullptr);
  // Waits for the second hold's cookie before ending the viewer, so there is a hold for the exit
  // to let go of.
  ASSERT_TRUE(peer.wait_for_output("\"cookie\": 42", 60s)) << peer.output();
  // Let go at exit.
  v.terminate();
  ASSERT_TRUE(peer.wait_for_output("{\"method\": \"UnInhibit\", \"cookie\": 42}", 60s)) << peer.output();

  const std::string uri = "file://" + box.path("docs/report%20one.zip");
  auto got = calls(peer);
  // Six calls in all: the refused path and choose_file reached no one.
  ASSERT_EQ(got.size(), 6u) << peer.output();
  // The path with '::inner/a.txt' after it still showed the outer file itself.
  EXPECT_EQ(got[0], Json({{"method", "ShowItems"}, {"uris", {uri}}, {"startup", ""}}));
  EXPECT_EQ(got[1], Json({{"method", "ShowItemProperties"}, {"uris", {uri}}, {"startup", ""}}));
  EXPECT_EQ(got[2], Json({{"method", "Inhibit"}, {"application", "Vorn Viewer"}, {"reason", "Vorn is converting a file"},
                          {"cookie", 41}}));
  EXPECT_EQ(got[3], Json({{"method", "UnInhibit"}, {"cookie", 41}}));
  // Only the method is checked here; its cookie, 42, was already seen before the exit.
  EXPECT_EQ(got[4]["method"], "Inhibit");
  EXPECT_EQ(got[5], Json({{"method", "UnInhibit"}, {"cookie", 42}}));
}

TEST(DesktopServices, WithoutAFileManagerTheFolderOpensAndDefaultAppsSettingsOpen) {
  Sandbox box;
  std::string file = box.write("docs/report.txt", "text");
  const std::string record = box.path("launched.txt");
  // One script stands in for both the folder opener and the settings program, writing its
  // arguments as a line in launched.txt.
  std::string recorder = box.write("bin/record", "#!/bin/sh\necho \"$*\" >> '" + record + "'\n");
  // owner_all makes the script executable.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  box.write("data/applications/folder-opener.desktop",
            "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + recorder + " folder %u\nMimeType=inode/directory;\n");
  box.write("data/applications/xfce4-mime-settings.desktop",
            "[Desktop Entry]\nType=Application\nName=Default Applications\nExec=" + recorder + " settings\n");
  // Makes the recorder the default for folders, so it runs where no file manager answers.
  box.write("config/mimeapps.list", "[Default Applications]\ninode/directory=folder-opener.desktop\n");
  Viewer v(box, {.args = {file}, .script = R"(
    await log(await vorn.invoke('show_in_folder', { path: )" + Json(file).dump() + R"( }));
    await log(await vorn.invoke('plugin:opener|open_url', { url: 'ms-settings:defaultapps' }));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  // Both commands answer null without waiting for the programs they start.
  EXPECT_EQ(r[0], nullptr);
  EXPECT_EQ(r[1], nullptr);
  // Both programs are started without waiting for either, so their lines come in either order.
  auto launched = [&] {
    std::multiset<std::string> lines;
    std::istringstream in(read_all(record));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  ASSERT_TRUE(v.wait_for([&] { return launched().size() >= 2; }, 30s)) << read_all(record);
  // The folder opener got the file's folder, not the file, and the settings entry was found by its
  // name.
  EXPECT_EQ(launched(), (std::multiset<std::string>{"folder " + box.path("docs"), "settings"}));
}

// Where the desktop's settings for default apps cannot be opened, the page hears so in words:
// here the system has one, but the user's own entries hide every one the desktop could have.
TEST(DesktopServices, DefaultAppsSettingsThatCannotOpenAreSaidInWords) {
  Sandbox box;
  // User entries with Hidden=true hide the system entries of the same names, including the xfce4
  // one written below.
  for (const char* id : {"gnome-default-apps-panel.desktop", "gnome-applications-panel.desktop",
                         "kcm_componentchooser.desktop", "xfce4-mime-settings.desktop",
                         "cinnamon-settings-default.desktop", "mate-default-applications-properties.desktop",
                         "lxqt-config-file-associations.desktop"})
    box.write(std::string("data/applications/") + id, "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n");
  box.write("system/applications/xfce4-mime-settings.desktop",
            "[Desktop Entry]\nType=Application\nName=Default Applications\nExec=/bin/true\n");
  // XDG_DATA_DIRS puts the sandbox's system folder first, so the visible xfce4 entry is there for
  // the hiding to act on.
  Viewer v(box, {.env = {{"XDG_DATA_DIRS", box.path("system") + ":/usr/local/share:/usr/share"}}, .script = R"(
    try {
      await log(await vorn.invoke('plugin:opener|open_url', { url: 'ms-settings:defaultapps' }));
    } catch (e) {
      await log({ error: String(e) });
    }
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], Json({{"error", "This desktop has no settings for default apps."}}));
}

TEST(ColourDialog, AnswersThePickedColourOrNullWhileOtherCommandsGoOn) {
  Sandbox box;
  // The first choose_colour is not awaited, so the next two commands run while the dialog is open.
  Viewer v(box, {.script = R"(
    const picked = vorn.invoke('choose_colour', { initial: '#3366CC' });
    await log((await vorn.invoke('film_ceiling')) > 0);
    await log(await vorn.invoke('vorn_version'));
    await log(await picked);
    await log(await vorn.invoke('choose_colour', {}));
  )"});
  // The dialog's window; a new one each time, never the one just answered.
  auto dialog = [&](const std::string& before) {
    std::string id;
    v.wait_for(
        [&] {
          // grep -vx drops the id passed in as `before`; "none" matches no id, so the first call
          // takes any dialog.
          Shell found = sh("xdotool search --onlyvisible --name '^Colour$' 2>/dev/null | grep -vx '" + before +
                           "' | head -1");
          // Only the first id found is kept.
          id = found.output.substr(0, found.output.find('\n'));
          return !id.empty();
        },
        30s);
    return id;
  };
  // Other commands answer while the dialog waits for the user.
  ASSERT_TRUE(v.wait_for([&] { return v.results().size() >= 2; }, 60s)) << v.stderr_text();
  std::string id = dialog("none");
  ASSERT_FALSE(id.empty());
  // Focuses the dialog, selects its field, types the colour and presses Return, then alt+s.
  Shell typed = sh("xdotool windowfocus --sync " + id +
                   " && xdotool key ctrl+a && xdotool type --delay 20 '#12AB9F' && xdotool key Return alt+s");
  ASSERT_EQ(typed.status, 0) << typed.output;
  ASSERT_TRUE(v.wait_for([&] { return v.results().size() >= 3; }, 60s)) << v.stderr_text();
  std::string first = id;
  // Waits for a second dialog window, different from the one just answered.
  id = dialog(first);
  ASSERT_FALSE(id.empty());
  // Escape cancels, and the page gets null.
  Shell cancelled = sh("xdotool windowfocus --sync " + id + " && xdotool key Escape");
  ASSERT_EQ(cancelled.status, 0) << cancelled.output;
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 5u) << v.stderr_text();
  EXPECT_EQ(r[0], true);
  EXPECT_EQ(r[1], "2.9.0");
  // The colour typed in upper case comes back in lower case.
  EXPECT_EQ(r[2], "#12ab9f");
  EXPECT_EQ(r[3], nullptr);
}

}  // namespace
}  // namespace e2e
