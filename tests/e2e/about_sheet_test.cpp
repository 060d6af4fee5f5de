// The About sheet through the real window, clicked and keyed as a person does: the version, the
// updates panel against a loopback download server with a test key, in the desktop's dark look,
// and the H.264 switch installing Debian's OpenH264 from a loopback server as Cisco's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "e2e/list_server.h"
#include "e2e/page_driver.h"
#include "support/https_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The manifest the loopback server hands out, naming version 2.10.0 with one Windows package; it
// is newer than the 2.9.0 the sheet shows, so the panel has something to offer.
const std::string offered_list =
    R"({"version":"2.10.0","files":[{"os":"windows","kind":"msixbundle","file":"vorn-viewer-2.10.0.msixbundle"}]})" "\n";

TEST(AboutSheet, TheUpdatesPanelInTheDarkLook) {
  Sandbox box;
  // These settings reach the viewer through download.env(), passed on below; GTK_THEME selects the
  // dark look that the brightness check tests, and VORN_INSTALL_WAY makes the system look like one
  // the offered Windows package fits.
  ListServer download(box, {.variable = "VORN_DOWNLOAD_SERVER",
                            .list = "manifest.json",
                            .settings = {{"VORN_INSTALL_WAY", "windows"}, {"GTK_THEME", "Adwaita:dark"}}});
  download.serve_list(offered_list);

  // The page script stops at each at() checkpoint and reports a JSON object; wait_at on this side
  // reads those reports in the same order, and the clicks and keys below come between them.
  Viewer v(box, {.env = download.env(),
                 .script = std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('about-sheet'), line = $('about-updates-line');
    const radios = () => [...sheet.querySelectorAll('input[name="about-update-choice"]')];
    await at('start', () => ({ about: rect('#about-button') }));
    await waitFor(() => sheet.open && sheet.dataset.ready, 'the About sheet');
    await at('about', () => ({
      version: $('about-version').textContent, updates: !$('about-updates').hidden,
      choices: radios().map((r) => [r.value, r.checked, r.parentElement.textContent.trim()]),
      line: line.textContent, now: !$('about-update-now').hidden, sheet: rect(sheet),
      auto: rect(radios()[0].parentElement),
    }));
    await waitFor(() => !$('about-update-now').hidden, () => 'the offer; seen ' + line.textContent);
    await at('offered', () => ({ line: line.textContent, chosen: radios().filter((r) => r.checked).map((r) => r.value),
                          now: rect('#about-update-now') }));
    await waitFor(() => line.classList.contains('error'), () => 'the update to fail; seen ' + line.textContent);
    await at('failed', () => ({ line: line.textContent, now: !$('about-update-now').hidden }));
    await waitFor(() => !sheet.open, 'the sheet to close');
    await at('closed');
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json start = wait_at(v, "start");
  ASSERT_TRUE(start.contains("about")) << start << v.stderr_text();
  // Clicks use the page rectangles the script reported, placed within the window found above.
  click(window, start["about"]);

  Json about = wait_at(v, "about");
  ASSERT_TRUE(about.contains("choices")) << about << v.stderr_text();
  EXPECT_EQ(about["version"], "Version 2.9.0");
  EXPECT_TRUE(about["updates"].get<bool>());
  // Each choice is [value, checked, label]; before any click only "tell" is chosen.
  EXPECT_EQ(about["choices"], Json::parse(R"([["auto",false,"Install updates by themselves"],
      ["tell",true,"Tell me when an update is available"],["off",false,"Do not look for updates"]])"));
  EXPECT_EQ(about["line"], "");
  EXPECT_FALSE(about["now"].get<bool>());
  // The sheet follows the desktop's dark look.
  Screenshot shot = screenshot();
  Point o = window_origin(window);
  const Json& r = about["sheet"];
  // Samples a pixel 8 px inside the sheet's top-left corner, in screen coordinates: with the
  // window at (100, 50) and the sheet at (20, 30), that is (128, 88). Below 80 counts as dark.
  EXPECT_LT(brightness(shot.at(o.x + r[0].get<int>() + 8, o.y + r[1].get<int>() + 8)), 80);

  // Choosing to install by themselves looks at once, and the newer version is offered.
  click(window, about["auto"]);
  Json offered = wait_at(v, "offered");
  ASSERT_TRUE(offered.contains("now")) << offered << v.stderr_text();
  EXPECT_EQ(offered["line"], "Vorn Viewer 2.10 is available.");
  EXPECT_EQ(offered["chosen"], Json({"auto"}));
  // Parsed without exceptions, so a missing or broken file yields a value that fails the checks
  // below and is printed, rather than aborting the test.
  Json stored = Json::parse(read_all(box.path("data/com.brevak.vornviewer/updates.json")), nullptr, false);
  EXPECT_EQ(stored["choice"], "auto") << stored;
  EXPECT_EQ(stored["available"], "2.10.0") << stored;

  // This system has no package manager: the failure stands as the panel's line, without the action.
  click(window, offered["now"]);
  // With no package manager, pressing the button fails and hides it again.
  Json failed = wait_at(v, "failed");
  EXPECT_EQ(failed["line"], "This system has no package manager that can install Vorn Viewer.") << failed;
  EXPECT_FALSE(failed["now"].get<bool>());

  // Escape closes the sheet; the script then reaches its last checkpoint and finishes, and
  // wait_done returns its log ending in "DONE".
  keys("Escape");
  EXPECT_EQ(wait_at(v, "closed")["at"], "closed") << v.stderr_text();
  auto done = v.wait_done();
  EXPECT_EQ(done.back(), "DONE");
}

// Clicks the H.264 switch; the page reports the sheet before, whether the progress showed, and
// the sheet after.
const std::string h264_script = std::string(page_helpers) + R"(
  const $ = (id) => document.getElementById(id);
  const sheet = $('about-sheet');
  await at('start', () => ({ about: rect('#about-button') }));
  await waitFor(() => sheet.open && sheet.dataset.ready, 'the About sheet');
  let progress = false;
  new MutationObserver(() => { progress = progress || !$('about-h264-progress').hidden; })
    .observe($('about-h264-progress'), { attributes: true });
  const look = () => ({ shown: !$('about-h264').hidden, on: $('about-h264-switch').checked,
    notice: $('about-h264-notice').textContent, status: $('about-h264-status').textContent, progress,
    state: sheet.dataset.h264, switch: rect('#about-h264-switch') });
  await at('about', look);
  await waitFor(() => sheet.dataset.h264 === 'on' || sheet.dataset.h264 === 'failed', 'the switch to settle');
  await at('switched', look);
)";

TEST(AboutSheet, TheH264SwitchInstallsOpenH264) {
  Sandbox box;
  fs::create_directories(box.path("server/files"));
  // The server serves files from server/files, and the compressed copy of the library goes there
  // too.
  test_servers::HttpsServer server(box.path("server"), {.files = box.path("server/files")});
  // canonical resolves the versioned link to the real file, so `library` holds the library's
  // bytes, which are later hashed and compared with the installed copy.
  std::string library = read_all(fs::canonical("/usr/lib/x86_64-linux-gnu/libopenh264.so.7").string());
  std::ofstream(box.path("server/files/libopenh264-test.so"), std::ios::binary) << library;
  // bzip2 -k keeps the plain file beside the .bz2 one; the viewer fetches only the .bz2 name, as
  // the request count at the end shows.
  Shell packed = sh("bzip2 -k '" + box.path("server/files/libopenh264-test.so") + "' 2>&1");
  ASSERT_EQ(packed.status, 0) << packed.output;
  const std::string folder = box.path("data/com.brevak.vornviewer/openh264");
  // Each call starts a fresh viewer in the same sandbox, so the installed folder and its "on"
  // marker carry over between runs. It returns both page reports, or just the last one when the
  // page stopped early; the size checks catch that case.
  auto run = [&](const std::string& digest) {
    Viewer v(box, {.env = {{"VORN_TEST_CA", server.ca()},
                           {"VORN_OPENH264_SERVER", server.url("/files")},
                           {"VORN_OPENH264_FILE", "libopenh264-test.so"},
                           {"VORN_OPENH264_SHA256", digest}},
                   .script = h264_script});
    std::string window = program_window(v);
    EXPECT_FALSE(window.empty()) << v.stderr_text();
    Json start = wait_at(v, "start");
    EXPECT_TRUE(start.contains("about")) << start << v.stderr_text();
    // Without the About button's rectangle there is nothing to click, so the run ends here instead
    // of clicking at missing coordinates.
    if (!start.contains("about")) return Json::array({start});
    click(window, start["about"]);
    Json about = wait_at(v, "about");
    EXPECT_TRUE(about.contains("switch")) << about << v.stderr_text();
    if (!about.contains("switch")) return Json::array({about});
    click(window, about["switch"]);
    return Json::array({about, wait_at(v, "switched")});
  };

  // A download that is not the published library is refused, in words beside the switch.
  Json refused = run(std::string(64, '0'));
  // Two reports mean both the opening and the settled checkpoint were reached.
  ASSERT_EQ(refused.size(), 2u) << refused;
  EXPECT_EQ(refused[0]["shown"], true);
  EXPECT_EQ(refused[0]["on"], false);
  EXPECT_EQ(refused[0]["notice"], "OpenH264 Video Codec provided by Cisco Systems, Inc.");
  EXPECT_EQ(refused[1]["on"], false) << refused[1];
  EXPECT_EQ(refused[1]["status"], "The OpenH264 Vorn downloaded wasn't the one Cisco publishes, so it wasn't used.");
  // After a refusal, no "on" marker may be written.
  EXPECT_FALSE(fs::exists(folder + "/on"));

  // The published one is installed and switched on, with progress shown while it came.
  Json installed = run(sha256_hex(library));
  ASSERT_EQ(installed.size(), 2u) << installed;
  EXPECT_EQ(installed[1]["on"], true) << installed[1];
  EXPECT_EQ(installed[1]["state"], "on") << installed[1];
  EXPECT_EQ(installed[1]["status"], "");
  // Set by the page's MutationObserver if the progress element was shown at any moment while the
  // download ran.
  EXPECT_EQ(installed[1]["progress"], true);
  EXPECT_TRUE(fs::exists(folder + "/on"));
  EXPECT_EQ(read_all(folder + "/libopenh264-test.so"), library);
  // Each bool comparison adds 0 or 1; one fetch per run gives 2, one for the refused run and one
  // for the installed one.
  int fetched = 0;
  for (const auto& r : server.requests()) fetched += r["path"] == "/files/libopenh264-test.so.bz2";
  EXPECT_EQ(fetched, 2);
}

}  // namespace
}  // namespace e2e
