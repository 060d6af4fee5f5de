// A crowded machine: a low limit of open descriptors is raised at start, a call that finds none
// left answers an error and the program goes on, and a library's abort leaves one report.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

const std::string open_scratch = R"(
  const ids = [], failed = new Set();
  for (let i = 0; i < 2000; i++) {
    try { ids.push(await vorn.invoke('scratch_begin')); } catch (e) { failed.add(String(e)); }
  }
  const text = async (path) => {
    const packet = await vorn.invoke('choose_file', { path });
    const n = new DataView(packet).getUint32(0, true);
    return new TextDecoder().decode(new Uint8Array(packet, 4 + n));
  };
)";

TEST(Descriptors, TwoThousandScratchFilesUnderASoftLimitOf1024) {
  Sandbox box;
  std::string doc = box.write("docs/doc.txt", "still read");
  Viewer v(box, {.script = open_scratch + R"(
    await log([ids.length, [...failed]]);
    await log(await text()" + Json(doc).dump() + R"());
    await vorn.invoke('new_window', { path: )" + Json(doc).dump() + R"( });
  )", .open_files = std::pair{1024ul, 8192ul}});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({2000, Json::array()}));
  EXPECT_EQ(r[1], "still read");
  // The new window's page read its file and set its title.
  EXPECT_TRUE(wait_for_windows("^doc.txt — Vorn$", 1));

  // An abort, whoever calls it, leaves one report and ends the program.
  kill(v.pid(), SIGABRT);
  EXPECT_EQ(v.wait_exit(30s), 128 + SIGABRT);
  const std::string crashes = box.path("data/Vorn Viewer/Logs/crashes");
  auto names = names_in(crashes);
  ASSERT_EQ(names.size(), 1u);
  std::string report = read_all(crashes + "/" + names[0]);
  EXPECT_NE(report.find("What: Vorn Viewer stopped with an error Windows reported\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n\nException: 0xC0000409\nAddress: "), std::string::npos) << report;
}

TEST(Descriptors, WithNoneLeftACallAnswersAnErrorAndTheProgramGoesOn) {
  Sandbox box;
  std::string doc = box.write("docs/doc.txt", "read after");
  // Lines are logged once descriptors are free again: the log itself needs one.
  Viewer v(box, {.script = open_scratch + R"(
    const version = await vorn.invoke('vorn_version');
    const body = await vorn.invoke('scratch_append', new Uint8Array(1 << 20), { 'x-vorn-id': String(ids[0]) })
        .then(() => 'answered', (e) => String(e));
    for (const id of ids) await vorn.invoke('scratch_discard', { id });
    await log([ids.length, [...failed]]);
    await log([version, body]);
    await log(await text()" + Json(doc).dump() + R"());
  )", .open_files = std::pair{1200ul, 1200ul}});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  ASSERT_TRUE(r[0].is_array());
  EXPECT_LT(r[0][0].get<int>(), 1200);
  EXPECT_EQ(r[0][1], Json::array({"Too many open files (os error 24)"}));
  // Asked while none were left for files: a small call, and a large body (which needs a
  // descriptor to cross from the page, kept in reserve for that).
  EXPECT_EQ(r[1], Json::array({"2.9.0", "answered"}));
  EXPECT_EQ(r[2], "read after");
}

}  // namespace
}  // namespace e2e
