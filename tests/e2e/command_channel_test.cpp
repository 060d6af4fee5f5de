// Calls from the page reach the commands, and the three kinds of reply come back unchanged.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

TEST(CommandChannel, JsonRawAndErrorRepliesArriveUnchanged) {
  Sandbox box;
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  std::string bytes_file = box.write("all-bytes.bin", every_byte);
  std::string big = box.write_size("big.bin", 80u << 20);
  // A folder whose listing is a JSON text of more than a megabyte, with quotes, backslashes and
  // more than ASCII in every name.
  auto name = [](int i) {
    return "\"q\" \\ caf\xC3\xA9 \xE2\x98\x83 " + std::to_string(i) + " " + std::string(150, 'x');
  };
  for (int i = 1; i <= 3000; ++i) box.write("many/" + name(i), std::string(i % 7, 'z'));
  const std::string many = box.path("many");
  Viewer v(box, {.script = R"(
    await log(await vorn.invoke('vorn_version'));
    await log(await vorn.invoke('linux_frame'));
    await log(await vorn.invoke('window_menu'));
    await log(await vorn.invoke('android_insets').catch((e) => 'error: ' + e));
    await log(await vorn.invoke('Vorn_version').catch((e) => e));
    await log(await vorn.invoke('vorn_version ').catch((e) => e));
    await log(await vorn.invoke('file_size', {}).catch((e) => e));

    const allBytes = )" + Json(bytes_file).dump() + R"(;
    await vorn.invoke('choose_file', { path: allBytes });
    const range = new Uint8Array(await vorn.invoke('read_range', { path: allBytes, offset: 0, length: 1000 }));
    await log(Array.from(range));

    const big = )" + Json(big).dump() + R"(;
    await vorn.invoke('choose_file', { path: big, limit: 0 });
    const piece = await vorn.invoke('read_range', { path: big, offset: 1, length: 100000000 });
    const view = new Uint8Array(piece);
    let sum = 0;
    for (let i = 0; i < view.length; i += 4099) sum = (sum * 31 + view[i]) >>> 0;
    await log([piece.byteLength, sum, view[0], view[view.length - 1]]);

    // Raw bodies travel too: small ones inside the message, large ones as a memory file, and
    // the largest in one that is filled once the call has gone.
    for (const size of [3, 2 << 20, 16 << 20]) {
      await log(await vorn.invoke('read_range', new Uint8Array(size), { 'x-vorn-id': '1' }).catch((e) => e));
    }

    // A JSON answer longer than a message should carry comes whole.
    const listing = await vorn.invoke('list_dir', { path: )" + Json(many).dump() + R"( });
    await log([listing.entries.length, listing.entries.slice(0, 3).map((e) => e.name),
               listing.entries.slice(-2).map((e) => [e.name, e.path, e.size])]);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 14u) << v.stderr_text();
  EXPECT_EQ(r[0], "2.9.0");
  EXPECT_EQ(r[1], "");
  EXPECT_EQ(r[2], nullptr);
  EXPECT_EQ(r[3], "error: not on this system");
  EXPECT_EQ(r[4], "Command Vorn_version not found");
  EXPECT_EQ(r[5], "Command vorn_version  not found");
  EXPECT_EQ(r[6], "invalid args `path` for command `file_size`: command file_size missing required key path");
  Json all = Json::array();
  for (int i = 0; i < 256; ++i) all.push_back(i);
  EXPECT_EQ(r[7], all);

  // The same checksum over the file as the page computed over its reply.
  const std::size_t n = 64u << 20;
  std::uint32_t sum = 0;
  auto at = [](std::size_t offset) { return static_cast<std::uint8_t>((offset % (1 << 20) * 7 + 3) & 0xFF); };
  for (std::size_t i = 0; i < n; i += 4099) sum = sum * 31 + at(1 + i);
  EXPECT_EQ(r[8], Json::array({n, sum, at(1), at(n)}));
  const char* bytes_text =
      "invalid args `path` for command `read_range`: command read_range expected a value for key path but the IPC "
      "call used a bytes payload";
  EXPECT_EQ(r[9], bytes_text);
  EXPECT_EQ(r[10], bytes_text);
  EXPECT_EQ(r[11], bytes_text);
  auto entry = [&](int i) { return Json::array({name(i), many + "/" + name(i), i % 7}); };
  EXPECT_EQ(r[12],
            Json::array({3000, Json::array({name(1), name(2), name(3)}), Json::array({entry(2999), entry(3000)})}));
}

TEST(CommandChannel, FrameworkCommandsAndUrlPatterns) {
  Sandbox box;
  Viewer v(box, {.script = R"(
    await log(await vorn.invoke('plugin:app|name'));
    await log(await vorn.invoke('plugin:app|version'));
    await log(await vorn.invoke('plugin:window|is_maximized'));
    await vorn.invoke('plugin:window|set_title', { value: 'Probe title' });
    await log(await vorn.invoke('plugin:window|title'));
    for (const url of ['file:///etc/passwd', 'tel:123']) {
      await log(await vorn.invoke('plugin:opener|open_url', { url }).then(() => 'opened', (e) => e));
    }
    await log(await vorn.invoke('plugin:fs|read_file', { path: '/etc/passwd' }).catch((e) => e));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 8u) << v.stderr_text();
  EXPECT_EQ(r[0], "Vorn Viewer");
  EXPECT_EQ(r[1], "2.9.0");
  EXPECT_EQ(r[2], false);
  EXPECT_EQ(r[3], "Probe title");
  EXPECT_EQ(r[4], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(r[5], "Not allowed to open url tel:123");
  EXPECT_EQ(r[6], "Command plugin:fs|read_file not found");
}

}  // namespace
}  // namespace e2e
