// H.264 films through a downloaded OpenH264, with the real program: a loopback HTTPS server with
// a test certificate authority serves Debian's libopenh264 compressed with bzip2 under the
// shipped file name (its digest standing in for the shipped one); the page switches OpenH264
// on and decodes streams made here with x264, and every picture must equal ffmpeg's decoding of
// the same stream byte for byte. And the library is only ever loaded from what this user alone
// can write: another user's folder or file is refused, and bytes swapped while the library
// loads are not the bytes that run.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "support/https_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char* const system_library = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
// The library file as shipped: the file fetched is this name with ".bz2".
const std::string library_name = "libopenh264-2.6.0-linux64.8.so";
// Debian's library tells its own release once loaded.
const char* const system_release = "2.3.1";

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
  // The shipped file name and server path, with the served library's digest standing in.
  std::map<std::string, std::string> env() const {
    return {{"VORN_TEST_CA", server->ca()},
            {"VORN_OPENH264_SERVER", server->url("/files")},
            {"VORN_OPENH264_SHA256", sha256_hex(library)}};
  }
  std::map<std::string, std::string> env(const std::string& file, const std::string& digest) const {
    auto e = env();
    e["VORN_OPENH264_FILE"] = file;
    e["VORN_OPENH264_SHA256"] = digest;
    return e;
  }
};

// A test film: x264's High profile (CABAC, 8x8 transforms), a size that is not a whole number of
// macroblocks (the stream crops), a key frame every 12 frames and a delimiter before every
// access unit. No B-frames: Debian's OpenH264 2.3.1 decodes x264's B-frames close to, but not
// exactly like, the reference decoder. With ffmpeg's decoding of it as raw I420 frames.
struct Film {
  static constexpr int frames = 30;
  int w, h;
  std::size_t frame_size;
  std::string stream, reference;
  // Small pictures travel inside the reply; from 256 KiB on, in memory files that the host fills
  // again once the page has read them.
  explicit Film(const Sandbox& box, int width = 318, int height = 238)
      : w(width), h(height), frame_size(std::size_t(w) * h * 3 / 2), stream(box.path("film.h264")) {
    std::string yuv = box.path("reference.yuv");
    run_ok("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
           std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
           " -c:v libx264 -profile:v high -bf 0 -g 12 -x264-params aud=1:scenecut=0 -f h264 '" + stream + "'");
    run_ok("ffmpeg -nostdin -loglevel error -y -threads 1 -i '" + stream + "' -f rawvideo -pix_fmt yuv420p '" +
           yuv + "'");
    reference = read_all(yuv);
  }
  // The SHA-256 of reference frame i.
  std::string frame_digest(int i) const { return sha256_hex(reference.substr(i * frame_size, frame_size)); }
};

// The page's access units: the stream split at its access unit delimiters.
const char* const split_units = R"(
  const readUnits = async (path) => {
    const size = await vorn.invoke('file_size', { path });
    const bytes = new Uint8Array(await vorn.invoke('read_range', { path, offset: 0, length: size }));
    const starts = [];
    for (let i = 0; i + 3 < bytes.length; i++) {
      if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 9)
        starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
    }
    starts.push(bytes.length);
    return starts.slice(0, -1).map((s, k) => bytes.subarray(s, starts[k + 1]));
  };
  // Decodes the units with four requests in flight, then flushes until no picture comes; each
  // answer in order: its bytes, or the error's text.
  const decodeAll = async (id, units) => {
    const answers = [];
    const inFlight = new Set();
    let seq = 0;
    for (let i = 0; i < units.length; i++) {
      const mine = seq++;
      const p = vorn.invoke('h264_decode', units[i], { 'x-vorn-decoder': id, 'x-vorn-stamp': i, 'x-vorn-seq': mine })
        .then((b) => { answers[mine] = b; }, (e) => { answers[mine] = String(e); });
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
    return answers;
  };
  // A picture as [width, height, stamp, SHA-256 of its planes]; no picture as its length.
  const described = async (b) => {
    if (typeof b === 'string' || b.byteLength < 12) return typeof b === 'string' ? b : b.byteLength;
    const head = new DataView(b, 0, 12);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', b.slice(12)));
    return [head.getUint32(0, true), head.getUint32(4, true), head.getUint32(8, true),
            Array.from(digest, (x) => x.toString(16).padStart(2, '0')).join('')];
  };
)";

// Switches OpenH264 on, decodes the film and logs each picture's size, stamp and SHA-256; then
// what a unit the library cannot decode answers, and a closed decoder.
std::string decode_script(const std::string& stream) {
  return std::string(split_units) + "const path = " + Json(stream).dump() + ";\n" + R"(
  log(await vorn.invoke('openh264_state'));
  log(await vorn.invoke('openh264_set', { on: true }));
  log(await vorn.invoke('h264_route'));
  const units = await readUnits(path);
  const id = await vorn.invoke('h264_open');
  const pictures = [];
  for (const b of await decodeAll(id, units)) {
    const d = await described(b);
    if (Array.isArray(d)) pictures.push(d);
  }
  log({ units: units.length, pictures: pictures.length });
  for (const p of pictures) log(p);  // one a line: the page log cuts long lines
  const answer = async (name, body, headers) => {
    try { return await described(await vorn.invoke(name, body, headers)); } catch (e) { return 'error: ' + e; }
  };
  const other = await vorn.invoke('h264_open');
  log(await answer('h264_decode', new Uint8Array(100).map((_, i) => i * 37),
                   { 'x-vorn-decoder': other, 'x-vorn-stamp': 0 }));
  log(await vorn.invoke('h264_close', { id }));
  log(await answer('h264_decode', units[0], { 'x-vorn-decoder': id, 'x-vorn-stamp': 0, 'x-vorn-seq': 0 }));
  log(await vorn.invoke('openh264_state'));
)";
}

TEST(OpenH264Films, TheShippedReleaseInstallsLoadsAndDecodesLikeTheReferenceDecoder) {
  Served s;
  run_ok("bzip2 -c " + std::string(system_library) + " > '" + s.files(library_name + ".bz2") + "'");
  // Pictures of 342,606 bytes: each answer is a memory file of the decoder's few, used again and
  // again, and each must still be its own picture when the page reads it.
  Film film(s.box, 638, 358);
  const int frames = Film::frames;

  Viewer v(s.box, {.args = {film.stream}, .env = s.env(), .script = decode_script(film.stream)});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 9u + frames) << v.stderr_text();
  // The release of the shipped file until a library is loaded; then the loaded one's own.
  const Json off = {{"supported", true}, {"enabled", false}, {"installed", false}, {"version", "2.6.0"},
                    {"notice", "OpenH264 Video Codec provided by Cisco Systems, Inc."}, {"forced", false}};
  Json on = off;
  on["enabled"] = on["installed"] = true;
  EXPECT_EQ(r[0], off);
  EXPECT_EQ(r[1], on);
  EXPECT_EQ(r[2], "");
  EXPECT_TRUE(read_all(s.folder + "/" + library_name) == s.library);
  EXPECT_EQ(read_all(s.folder + "/on"), "on");

  EXPECT_EQ(film.reference.size(), film.frame_size * frames);
  EXPECT_EQ(r[3], Json({{"units", frames}, {"pictures", frames}}));
  std::set<int> stamps;
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const Json& picture = r[4 + i];
    EXPECT_EQ(picture[0], film.w);
    EXPECT_EQ(picture[1], film.h);
    stamps.insert(picture[2].get<int>());
    EXPECT_EQ(picture[3], film.frame_digest(i));
  }
  EXPECT_EQ(stamps.size(), std::size_t(frames)) << "every access unit's stamp comes back once";

  EXPECT_EQ(r[4 + frames], 0) << "a unit the library cannot decode is no picture, not a failure";
  EXPECT_EQ(r[5 + frames], nullptr);
  EXPECT_EQ(r[6 + frames], "error: no such decoder");
  Json loaded = on;
  loaded["version"] = system_release;
  EXPECT_EQ(r[7 + frames], loaded);
}

// A film joined between key frames, as after a seek: the units before the first key frame
// answer no picture and no error, and from it on every picture is the reference decoder's.
TEST(OpenH264Films, AFilmJoinedBetweenKeyFramesShowsPicturesFromItsFirstKeyFrame) {
  Served s;
  run_ok("bzip2 -c " + std::string(system_library) + " > '" + s.files(library_name + ".bz2") + "'");
  Film film(s.box);
  // The film without its first five access units: it begins with P-frames.
  const std::string whole = read_all(film.stream);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < whole.size(); ++i)
    if (whole.compare(i, 3, std::string("\0\0\1", 3)) == 0 && (whole[i + 3] & 0x1f) == 9)
      starts.push_back(i > 0 && whole[i - 1] == 0 ? i - 1 : i);
  ASSERT_EQ(starts.size(), std::size_t(Film::frames));
  const int cut = 5;
  const std::string joined = s.box.write("joined.h264", whole.substr(starts[cut]));
  // Where its first key frame (an IDR slice, NAL type 5) is.
  int first_key = -1;
  for (int u = cut; u < Film::frames && first_key < 0; ++u) {
    std::size_t end = u + 1 < Film::frames ? starts[u + 1] : whole.size();
    for (std::size_t i = starts[u]; i + 3 < end; ++i)
      if (whole.compare(i, 3, std::string("\0\0\1", 3)) == 0 && (whole[i + 3] & 0x1f) == 5) {
        first_key = u - cut;
        break;
      }
  }
  ASSERT_GT(first_key, 0) << "the cut film must begin between key frames";

  Viewer v(s.box, {.args = {joined}, .env = s.env(), .script = std::string(split_units) +
                   "const path = " + Json(joined).dump() + ";\n" + R"(
    await vorn.invoke('openh264_set', { on: true });
    const id = await vorn.invoke('h264_open');
    for (const b of await decodeAll(id, await readUnits(path))) log(await described(b));
  )"});
  auto r = v.wait_done(120s);
  const int units = Film::frames - cut;
  // Each unit's answer, then the flushes' (the library may hold a picture back for one unit).
  ASSERT_GE(r.size(), std::size_t(units) + 2) << Json(r).dump();
  ASSERT_EQ(r.back(), "DONE") << Json(r).dump();
  for (int u = 0; u < first_key; ++u) EXPECT_EQ(r[u], 0) << "unit " << u << ": no picture and no error";
  std::vector<Json> pictures;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) {
    EXPECT_FALSE(r[i].is_string()) << "answer " << i << " failed: " << r[i];
    if (r[i].is_array()) pictures.push_back(r[i]);
  }
  EXPECT_EQ(r[r.size() - 2], 0) << "the flushes end with no picture";
  ASSERT_EQ(pictures.size(), std::size_t(units - first_key)) << Json(r).dump();
  for (int k = 0; k < units - first_key; ++k) {
    SCOPED_TRACE("picture " + std::to_string(k));
    const int u = first_key + k;
    EXPECT_EQ(pictures[k], Json({film.w, film.h, u, film.frame_digest(cut + u)}));
  }
}

// A film as films are, 1080p with B-frames, decoded through the page's own road in several
// rounds in one page, a new decoder each round and four requests in flight: every answer, in the
// order of its sequence number, is the very answer of the library decoding the same units
// straight (its picture, or none where the library gives none), none lost, repeated or read
// after its memory was filled with another picture; and the page never has more than its four
// requests out. The library is installed and switched on beforehand: nothing is fetched.
// The page's engine runs without its optimizing tier: with it, under load, the engine of this
// platform (WebKitGTK 2.50) now and again loses what some of this script's own promise reactions
// store, in a round after the first: the reactions ran (the promises they settle are fulfilled,
// with no exception) but the round's arrays lack their entries, so answers seem missing and the
// count of requests in flight never falls. What is tested here is the road.
TEST(OpenH264Pages, A1080pFilmInRoundsIsEveryAnswerOfTheLibraryInOrder) {
  Sandbox box;
  const std::string library = read_all(fs::canonical(system_library).string());
  const std::string folder = box.path("data/com.brevak.vornviewer/openh264");
  box.write(folder + "/" + library_name, library);
  box.write(folder + "/on", "on");
  const std::string stream = box.path("film.h264");
  run_ok("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 250"
         " -c:v libx264 -preset fast -x264-params aud=1 -f h264 '" + stream + "'");
  Shell reference = sh(std::string(VORN_H264_REFERENCE_PATH) + " '" + stream + "'");
  ASSERT_EQ(reference.status, 0) << reference.output;
  Json expected = Json::array();
  std::istringstream lines(reference.output);
  for (std::string line; std::getline(lines, line);) expected.push_back(line == "-" ? "" : line);
  ASSERT_GT(expected.size(), 250u) << "the library holds pictures back for its B-frames, the flushes give them";
  int pictures = 0;
  for (const Json& e : expected) pictures += e != "";
  ASSERT_EQ(pictures, 250);

  const int rounds = 6;
  Viewer v(box, {.args = {stream},
                 .env = {{"VORN_OPENH264_SERVER", "https://127.0.0.1:1"},
                         {"VORN_OPENH264_SHA256", sha256_hex(library)},
                         {"JSC_useDFGJIT", "false"}},
                 .script = std::string(split_units) + "const path = " + Json(stream).dump() +
                           ";\nconst expected = " + expected.dump() + ";\nconst rounds = " + std::to_string(rounds) +
                           ";\n" + R"(
    // An answer's SHA-256, begun as soon as it is there, so that the page holds no more than the
    // pictures in flight; no picture is "", a failure its text.
    const digestOf = async (b) => {
      if (typeof b === 'string') return 'error: ' + b;
      if (b.byteLength === 0) return '';
      const d = new Uint8Array(await crypto.subtle.digest('SHA-256', b));
      return Array.from(d, (x) => x.toString(16).padStart(2, '0')).join('');
    };
    const units = await readUnits(path);
    for (let round = 0; round < rounds; round++) {
      const id = await vorn.invoke('h264_open');
      const digests = [];
      const inFlight = new Set();
      let seq = 0, most = 0;
      for (let i = 0; i < units.length; i++) {
        const mine = seq++;
        const p = vorn.invoke('h264_decode', units[i], { 'x-vorn-decoder': id, 'x-vorn-stamp': i, 'x-vorn-seq': mine })
          .then((b) => { digests[mine] = digestOf(b); }, (e) => { digests[mine] = digestOf(String(e)); });
        inFlight.add(p);
        p.finally(() => inFlight.delete(p));
        most = Math.max(most, inFlight.size);
        if (inFlight.size >= 4) await Promise.race(inFlight);
      }
      await Promise.all(inFlight);
      for (;;) {
        const d = await digestOf(await vorn.invoke('h264_flush', { id, seq }).catch(String));
        digests[seq++] = d;
        if (!/^[0-9a-f]{64}$/.test(d) || seq > expected.length + 8) break;
      }
      await vorn.invoke('h264_close', { id });
      const got = await Promise.all(digests);
      const wrong = [];
      for (let k = 0; k < Math.max(got.length, expected.length); k++)
        if (got[k] !== expected[k]) wrong.push([k, got[k] === undefined ? 'missing' : got[k].slice(0, 16)]);
      log({ round, answers: got.length, most, wrong: wrong.length, first: wrong.slice(0, 20) });
    }
  )"});
  auto r = v.wait_done(std::chrono::seconds(540));  // six 1080p films on a busy two-core machine
  ASSERT_EQ(r.size(), std::size_t(rounds) + 1) << Json(r).dump() << v.stderr_text();
  for (int round = 0; round < rounds; ++round)
    EXPECT_EQ(r[round], Json({{"round", round}, {"answers", expected.size()}, {"most", 4}, {"wrong", 0}, {"first", Json::array()}}));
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

// ---- only what this user alone can write is loaded -------------------------------------------

// The program's data folder as it is without LOCALAPPDATA, XDG_DATA_HOME and HOME: a folder in
// the shared temporary folder, which another user may have made first. Nothing can be fetched.
struct SharedTemp {
  Sandbox box;
  std::string library = read_all(fs::canonical(system_library).string());
  std::string data = box.path("tmp/vorn-viewer"), folder = data + "/openh264", file = folder + "/" + library_name;

  // A checked library in place and switched on, all of it this user's alone.
  SharedTemp() {
    box.write(file, library);
    box.write(folder + "/on", "on");
    chmod(data.c_str(), 0700);
    chmod(folder.c_str(), 0700);
  }
  RunOptions run(const std::string& script) const {
    return {.env = {{"VORN_OPENH264_SERVER", "https://127.0.0.1:1"}, {"VORN_OPENH264_SHA256", sha256_hex(library)}},
            .unset = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"},
            .script = script};
  }
};

// Whether the process has any OpenH264 mapped, from a file or from memory.
bool maps_openh264(pid_t pid) {
  return read_all("/proc/" + std::to_string(pid) + "/maps").find("openh264") != std::string::npos;
}

// A file's owner, mode and bytes.
std::string file_state(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " + sha256_hex(read_all(path));
}

TEST(OpenH264Folders, AnotherUsersFolderOrLibraryIsNeverLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  auto give_away = [](const std::string& path) {  // to uid 65534, with all it holds
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    if (fs::is_directory(path)) {
      for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    }
  };
  const std::string unreachable = "Vorn couldn't download OpenH264 from Cisco. Check the connection and try again.";
  struct Case {
    const char* what;
    std::function<void(const SharedTemp&)> theirs;
    bool enabled;           // whose marker counts: only one in a folder of ours
    std::string open_error;
  };
  const Case cases[] = {
      {"their data folder", [&](const SharedTemp& t) { give_away(t.data); }, false, "OpenH264 is switched off."},
      {"their OpenH264 folder", [&](const SharedTemp& t) { give_away(t.folder); }, false, "OpenH264 is switched off."},
      {"their library file", [&](const SharedTemp& t) { give_away(t.file); }, true, unreachable},
      {"a library file others can write", [](const SharedTemp& t) { chmod(t.file.c_str(), 0666); }, true, unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedTemp t;
    c.theirs(t);
    const std::string before = file_state(t.file) + " " + file_state(t.folder + "/on");
    Viewer v(t.box, t.run(R"(
      log(await vorn.invoke('openh264_state'));
      try { log(await vorn.invoke('h264_open')); } catch (e) { log('error: ' + e); }
    )"));
    auto r = v.wait_done(120s);
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    EXPECT_EQ(r[0]["enabled"], c.enabled);
    EXPECT_EQ(r[0]["installed"], false);
    EXPECT_EQ(r[1], "error: " + c.open_error);
    EXPECT_FALSE(maps_openh264(v.pid())) << "nothing of theirs is loaded";
    EXPECT_EQ(file_state(t.file) + " " + file_state(t.folder + "/on"), before) << "and nothing of theirs is touched";
  }
}

TEST(OpenH264Folders, BytesSwappedWhileTheLibraryLoadsAreNotTheBytesThatRun) {
  SharedTemp t;
  // Someone who can still write to the library (a descriptor kept from before its mode was
  // closed) puts another library's bytes in it the moment the program has read it for the
  // load: after the check has read it and closed it, at the next read.
  const std::string intruder = read_all(VORN_INTRUDER_LIBRARY_PATH);
  ASSERT_FALSE(intruder.empty());
  int writer = open(t.file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify_add_watch(watch, t.file.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> stop{false}, swapped{false};
  std::thread racer([&] {
    bool checked = false;
    while (!stop && !swapped) {
      pollfd p{watch, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;  // wakes for the end of the test too
      alignas(inotify_event) char buf[4096];
      ssize_t n = read(watch, buf, sizeof buf);
      for (char* at = buf; n > 0 && at < buf + n && !swapped;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        if (e->mask & IN_CLOSE_NOWRITE) checked = true;
        else if ((e->mask & IN_ACCESS) && checked) {
          swapped = pwrite(writer, intruder.data(), intruder.size(), 0) == ssize_t(intruder.size()) &&
                    ftruncate(writer, off_t(intruder.size())) == 0;
        }
      }
    }
  });
  Viewer v(t.box, t.run(R"(
    try { log(await vorn.invoke('h264_open')); } catch (e) { log('error: ' + e); }
    log(await vorn.invoke('openh264_state'));
  )"));
  auto r = v.wait_done(120s);
  stop = true;
  racer.join();
  close(watch);
  close(writer);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  ASSERT_TRUE(swapped) << "the library was never read for the load";
  EXPECT_EQ(r[0], 1) << "the checked bytes were loaded and made a decoder";
  EXPECT_EQ(r[1]["version"], system_release);
  EXPECT_EQ(r[1]["installed"], false) << "the file now holds the other library";
  EXPECT_EQ(v.stderr_text().find("intruder library loaded"), std::string::npos) << v.stderr_text();
}

}  // namespace
}  // namespace e2e
