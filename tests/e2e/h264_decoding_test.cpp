// H.264 films through a downloaded OpenH264, with the real program: a loopback HTTPS server with
// a test certificate authority serves Debian's libopenh264 compressed with bzip2; the page
// switches OpenH264 on and decodes a stream made here with x264, and every picture must equal
// ffmpeg's decoding of the same stream byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "e2e/harness.h"
#include "support/https_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char* const system_library = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
const std::string library_name = "libopenh264-test.so";

void run_ok(const std::string& command) {
  Shell s = sh(command + " 2>&1");
  ASSERT_EQ(s.status, 0) << command << "\n" << s.output;
}

// The OpenH264 folder of a sandbox's run, and what the server serves.
struct Served {
  Sandbox box;
  std::string library = read_all(fs::canonical(system_library).string());
  std::string folder = box.path("data/com.brevak.vornviewer/openh264");
  std::unique_ptr<test_servers::HttpsServer> server;

  Served() {
    fs::create_directories(box.path("server/files"));
    server = std::make_unique<test_servers::HttpsServer>(
        box.path("server"), test_servers::HttpsServer::Options{.files = box.path("server/files")});
  }
  std::string files(const std::string& name) const { return box.path("server/files/" + name); }
  std::map<std::string, std::string> env(const std::string& file, const std::string& digest) const {
    return {{"VORN_TEST_CA", server->ca()},
            {"VORN_OPENH264_SERVER", server->url("/files")},
            {"VORN_OPENH264_FILE", file},
            {"VORN_OPENH264_SHA256", digest}};
  }
};

// Splits the stream at its access unit delimiters, decodes it with four requests in flight,
// flushes until no picture comes, and logs each picture's size, stamp and SHA-256.
std::string decode_script(const std::string& stream) {
  return "const path = " + Json(stream).dump() + ";\n" + R"(
  log(await vorn.invoke('openh264_state'));
  log(await vorn.invoke('openh264_set', { on: true }));
  log(await vorn.invoke('h264_route'));
  const size = await vorn.invoke('file_size', { path });
  const bytes = new Uint8Array(await vorn.invoke('read_range', { path, offset: 0, length: size }));
  const starts = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 9)
      starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
  }
  starts.push(bytes.length);
  const units = starts.slice(0, -1).map((s, k) => bytes.subarray(s, starts[k + 1]));
  const id = await vorn.invoke('h264_open');
  const answers = [];
  const inFlight = new Set();
  let seq = 0;
  for (let i = 0; i < units.length; i++) {
    const mine = seq++;
    const p = vorn.invoke('h264_decode', units[i], { 'x-vorn-decoder': id, 'x-vorn-stamp': i, 'x-vorn-seq': mine })
      .then((b) => { answers[mine] = b; });
    inFlight.add(p);
    p.finally(() => inFlight.delete(p));
    if (inFlight.size >= 4) await Promise.race(inFlight);
  }
  await Promise.all(inFlight);
  for (;;) {
    const b = await vorn.invoke('h264_flush', { id, seq: seq++ });
    answers.push(b);
    if (b.byteLength < 12) break;
  }
  const pictures = [];
  for (const b of answers) {
    if (b.byteLength < 12) continue;
    const head = new DataView(b, 0, 12);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', b.slice(12)));
    pictures.push([head.getUint32(0, true), head.getUint32(4, true), head.getUint32(8, true),
                   Array.from(digest, (x) => x.toString(16).padStart(2, '0')).join('')]);
  }
  log({ units: units.length, pictures: pictures.length });
  for (const p of pictures) log(p);  // one a line: the page log cuts long lines
  const fails = async (name, body, headers) => {
    try { await vorn.invoke(name, body, headers); return 'no error'; } catch (e) { return String(e); }
  };
  const other = await vorn.invoke('h264_open');
  log(await fails('h264_decode', new Uint8Array(100).map((_, i) => i * 37),
                  { 'x-vorn-decoder': other, 'x-vorn-stamp': 0 }));
  log(await vorn.invoke('h264_close', { id }));
  log(await fails('h264_decode', units[0], { 'x-vorn-decoder': id, 'x-vorn-stamp': 0, 'x-vorn-seq': 0 }));
)";
}

TEST(OpenH264Films, DownloadedLibraryDecodesLikeTheReferenceDecoder) {
  Served s;
  run_ok("bzip2 -c " + std::string(system_library) + " > '" + s.files(library_name + ".bz2") + "'");
  // High profile (CABAC, 8x8 transforms), a size that is not a whole number of macroblocks (the
  // stream crops), several key frames, and a delimiter before every access unit. No B-frames:
  // Debian's OpenH264 2.3.1 decodes x264's B-frames close to, but not exactly like, the
  // reference decoder.
  const int w = 318, h = 238, frames = 30;
  std::string stream = s.box.path("film.h264"), reference = s.box.path("reference.yuv");
  run_ok("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
         std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
         " -c:v libx264 -profile:v high -bf 0 -g 12 -x264-params aud=1 -f h264 '" + stream + "'");
  run_ok("ffmpeg -nostdin -loglevel error -y -threads 1 -i '" + stream + "' -f rawvideo -pix_fmt yuv420p '" +
         reference + "'");

  Viewer v(s.box, {.args = {stream}, .env = s.env(library_name, sha256_hex(s.library)), .script = decode_script(stream)});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 8u + frames) << v.stderr_text();
  const Json off = {{"supported", true}, {"enabled", false}, {"installed", false}, {"version", "2.7.0"},
                    {"notice", "OpenH264 Video Codec provided by Cisco Systems, Inc."}, {"forced", false}};
  Json on = off;
  on["enabled"] = on["installed"] = true;
  EXPECT_EQ(r[0], off);
  EXPECT_EQ(r[1], on);
  EXPECT_EQ(r[2], "");
  EXPECT_TRUE(read_all(s.folder + "/" + library_name) == s.library);
  EXPECT_EQ(read_all(s.folder + "/on"), "on");

  std::string ref = read_all(reference);
  const std::size_t frame_size = std::size_t(w) * h * 3 / 2;
  ASSERT_EQ(ref.size(), frame_size * frames);
  EXPECT_EQ(r[3], Json({{"units", frames}, {"pictures", frames}}));
  std::set<int> stamps;
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const Json& picture = r[4 + i];
    EXPECT_EQ(picture[0], w);
    EXPECT_EQ(picture[1], h);
    stamps.insert(picture[2].get<int>());
    EXPECT_EQ(picture[3], sha256_hex(ref.substr(i * frame_size, frame_size)));
  }
  EXPECT_EQ(stamps.size(), std::size_t(frames)) << "every access unit's stamp comes back once";

  EXPECT_EQ(r[4 + frames], "OpenH264 could not decode this part of the film.");
  EXPECT_EQ(r[5 + frames], nullptr);
  EXPECT_EQ(r[6 + frames], "no such decoder");
}

TEST(OpenH264Films, FailedDownloadsAnswerTheirTextAndLeaveNothing) {
  Served s;
  const std::string digest = sha256_hex(s.library);
  run_ok("bzip2 -c " + std::string(system_library) + " > '" + s.files("good.so.bz2") + "'");
  run_ok("cp " + std::string(system_library) + " '" + s.files("plain.so.bz2") + "'");
  run_ok("head -c 16777217 /dev/zero > '" + s.files("oversize.so.bz2") + "'");
  struct Case {
    std::string name, file, digest, error;
  } cases[] = {
      {"wrong digest", "good.so", sha256_hex("another library"),
       "The OpenH264 Vorn downloaded wasn't the one Cisco publishes, so it wasn't used."},
      {"404", "missing.so", digest, "Vorn couldn't download OpenH264 from Cisco. Check the connection and try again."},
      {"not bzip2", "plain.so", digest, "Cisco's OpenH264 download was damaged."},
      {"oversize", "oversize.so", digest, "the response body is larger than the limit of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer v(s.box, {.env = s.env(c.file, c.digest), .script = R"(
      const fails = async (name, args) => {
        try { await vorn.invoke(name, args); return 'no error'; } catch (e) { return String(e); }
      };
      log(await fails('openh264_set', { on: true }));
      log(await vorn.invoke('openh264_state'));
      log(await fails('h264_open'));
    )"});
    auto r = v.wait_done(120s);
    ASSERT_EQ(r.size(), 4u) << v.stderr_text();
    EXPECT_EQ(r[0], c.error);
    EXPECT_EQ(r[1]["enabled"], false);
    EXPECT_EQ(r[1]["installed"], false);
    EXPECT_EQ(r[2], "OpenH264 is switched off.");
    EXPECT_EQ(names_in(s.folder), std::vector<std::string>{}) << "neither library nor marker stays";
  }
}

}  // namespace
}  // namespace e2e
