// The About sheet through the real window, clicked and keyed as a person does, in the desktop's
// dark look: the version, and the updates panel against a loopback download server with a test
// authority and a test key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "e2e/page_driver.h"
#include "support/https_server.h"
#include "support/signing_key.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string offered_list =
    R"({"version":"2.10.0","files":[{"os":"windows","kind":"msixbundle","file":"vorn-viewer-2.10.0.msixbundle"}]})" "\n";

TEST(AboutSheet, TheUpdatesPanelInTheDarkLook) {
  Sandbox box;
  fs::create_directories(box.path("served"));
  fs::create_directories(box.path("server"));
  testing_support::TestKey key;
  std::ofstream(box.path("served/manifest.json"), std::ios::binary) << offered_list;
  std::ofstream(box.path("served/manifest.json.sig"), std::ios::binary) << key.sign(offered_list) + "\n";
  test_servers::HttpsServer server(box.path("server"), {.files = box.path("served")});

  Viewer v(box, {.env = {{"VORN_DOWNLOAD_SERVER", server.url("/files")},
                         {"VORN_LIST_KEY", key.public_text()},
                         {"VORN_TEST_CA", server.ca()},
                         {"VORN_INSTALL_WAY", "windows"},
                         {"GTK_THEME", "Adwaita:dark"}},
                 .script = std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('about-sheet'), line = $('about-updates-line');
    const radios = () => [...sheet.querySelectorAll('input[name="about-update-choice"]')];
    await at('start', { about: rect('#about-button') });
    await waitFor(() => sheet.open && sheet.dataset.ready, 'the About sheet');
    await at('about', {
      version: $('about-version').textContent, updates: !$('about-updates').hidden,
      choices: radios().map((r) => [r.value, r.checked, r.parentElement.textContent.trim()]),
      line: line.textContent, now: !$('about-update-now').hidden, sheet: rect(sheet),
      auto: rect(radios()[0].parentElement),
    });
    await waitFor(() => !$('about-update-now').hidden, () => 'the offer; seen ' + line.textContent);
    await at('offered', { line: line.textContent, chosen: radios().filter((r) => r.checked).map((r) => r.value),
                          now: rect('#about-update-now') });
    await waitFor(() => line.classList.contains('error'), () => 'the update to fail; seen ' + line.textContent);
    await at('failed', { line: line.textContent, now: !$('about-update-now').hidden });
    await waitFor(() => !sheet.open, 'the sheet to close');
    await at('closed');
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json start = wait_at(v, "start");
  ASSERT_TRUE(start.contains("about")) << start << v.stderr_text();
  click(window, start["about"]);

  Json about = wait_at(v, "about");
  ASSERT_TRUE(about.contains("choices")) << about << v.stderr_text();
  EXPECT_EQ(about["version"], "Version 2.9.0");
  EXPECT_TRUE(about["updates"].get<bool>());
  EXPECT_EQ(about["choices"], Json::parse(R"([["auto",false,"Install updates by themselves"],
      ["tell",true,"Tell me when an update is available"],["off",false,"Do not look for updates"]])"));
  EXPECT_EQ(about["line"], "");
  EXPECT_FALSE(about["now"].get<bool>());
  // The sheet follows the desktop's dark look.
  Screenshot shot = screenshot();
  Point o = window_origin(window);
  const Json& r = about["sheet"];
  EXPECT_LT(brightness(shot.at(o.x + r[0].get<int>() + 8, o.y + r[1].get<int>() + 8)), 80);

  // Choosing to install by themselves looks at once, and the newer version is offered.
  click(window, about["auto"]);
  Json offered = wait_at(v, "offered");
  ASSERT_TRUE(offered.contains("now")) << offered << v.stderr_text();
  EXPECT_EQ(offered["line"], "Vorn Viewer 2.10 is available.");
  EXPECT_EQ(offered["chosen"], Json({"auto"}));
  Json stored = Json::parse(read_all(box.path("data/com.brevak.vornviewer/updates.json")), nullptr, false);
  EXPECT_EQ(stored["choice"], "auto") << stored;
  EXPECT_EQ(stored["available"], "2.10.0") << stored;

  // This system has no package manager: the failure stands as the panel's line, without the action.
  click(window, offered["now"]);
  Json failed = wait_at(v, "failed");
  EXPECT_EQ(failed["line"], "This system has no package manager that can install Vorn Viewer.") << failed;
  EXPECT_FALSE(failed["now"].get<bool>());

  keys("Escape");
  EXPECT_EQ(wait_at(v, "closed")["at"], "closed") << v.stderr_text();
  auto done = v.wait_done();
  EXPECT_EQ(done.back(), "DONE");
}

}  // namespace
}  // namespace e2e
