// Decoder downloads through the real program against a loopback HTTPS decoder server with a
// test authority and a test key: a decoder is fetched once, checked and kept, then answered from
// disk; a damaged copy is fetched again; a list that names a key twice is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/harness.h"
#include "e2e/list_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

ListServer decoder_server(const Sandbox& box) {
  return ListServer(box, {.variable = "VORN_DECODER_SERVER", .list = "decoders.json", .sig_end = "\r\n"});
}

// Fetches the decoder twice in one run and logs each answer's bytes.
const char* const fetch_twice = R"(
  for (let i = 0; i < 2; i++) {
    const got = await vorn.invoke('decoder_fetch', { name: 'hevc' }).catch((e) => 'error: ' + e);
    await log(typeof got === 'string' ? got : Array.from(new Uint8Array(got)));
  }
)";

TEST(DecoderDownloads, FetchedOnceKeptAndFetchedAgainWhenDamaged) {
  Sandbox box;
  ListServer dec = decoder_server(box);
  std::string wasm("\0asm\1\0\0\0", 8);
  for (int i = 0; i < 300; ++i) wasm += static_cast<char>(i * 13);
  dec.serve("hevc-2.wasm", wasm);
  dec.serve_list(R"({"decoders":[{"name":"hevc","version":"2","file":"hevc-2.wasm","sha256":")" + sha256_hex(wasm) +
                 R"(","size":)" + std::to_string(wasm.size()) + "}]}");
  const std::string folder = box.path("data/com.brevak.vornviewer/decoders");
  box.write(folder + "/hevc-1.wasm", "the older version");
  Json bytes = Json::array();
  for (unsigned char c : wasm) bytes.push_back(c);

  {
    Viewer v(box, {.env = dec.env(), .script = fetch_twice});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    EXPECT_EQ(r[0], bytes);
    EXPECT_EQ(r[1], bytes);
  }
  EXPECT_EQ(dec.paths(), (std::vector<std::string>{"/files/decoders.json", "/files/decoders.json.sig",
                                                   "/files/hevc-2.wasm"}));
  EXPECT_EQ(read_all(folder + "/hevc-2.wasm"), wasm);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"hevc-2.wasm", "install-id"}));
  const std::string id = read_all(folder + "/install-id");
  ASSERT_EQ(id.size(), 32u);
  const Json download_headers = dec.server.requests()[2]["headers"];
  EXPECT_NE(std::find(download_headers.begin(), download_headers.end(), Json({"X-Vorn-Install", id})),
            download_headers.end()) << download_headers;
  EXPECT_NE(std::find(download_headers.begin(), download_headers.end(), Json({"X-Vorn-Product", "vorn"})),
            download_headers.end()) << download_headers;

  // A damaged copy is fetched again (the list too: it is kept for one run only).
  box.write(folder + "/hevc-2.wasm", wasm.substr(0, 100));
  {
    Viewer v(box, {.env = dec.env(), .script = fetch_twice});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    EXPECT_EQ(r[0], bytes);
    EXPECT_EQ(r[1], bytes);
  }
  EXPECT_EQ(dec.paths().size(), 6u);
  EXPECT_EQ(dec.paths().back(), "/files/hevc-2.wasm");
  EXPECT_EQ(read_all(folder + "/hevc-2.wasm"), wasm);
  EXPECT_EQ(read_all(folder + "/install-id"), id);
}

TEST(DecoderDownloads, AListThatNamesAKeyTwiceIsRefused) {
  Sandbox box;
  ListServer dec = decoder_server(box);
  const std::string wasm = "decoder";
  dec.serve("hevc-1.wasm", wasm);
  const std::string entry = R"({"name":"hevc","version":"1","file":"hevc-1.wasm","sha256":")" + sha256_hex(wasm) +
                            R"(","size":7})";
  dec.serve_list(R"({"decoders":[)" + entry + R"(],"decoders":[]})");
  Viewer v(box, {.env = dec.env(), .script = R"(
    await log(await vorn.invoke('decoder_fetch', { name: 'av1' }).catch((e) => 'error: ' + e));
    await log(await vorn.invoke('decoder_fetch', { name: 'hevc' }).catch((e) => 'error: ' + e));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[0], "error: Vorn has no decoder called av1.");
  EXPECT_EQ(r[1], "error: The decoder server's list isn't signed by Brevak, so nothing was fetched.");
  EXPECT_EQ(dec.paths(), (std::vector<std::string>{"/files/decoders.json", "/files/decoders.json.sig"}));
  EXPECT_FALSE(fs::exists(box.path("data/com.brevak.vornviewer/decoders")));
}

}  // namespace
}  // namespace e2e
