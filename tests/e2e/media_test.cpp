// Sound and film play in the real web view straight from disk through the media address; files
// that were not opened do not, and nothing outside the web view can reach them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string origin = "http://vorodider.orovozevo";

// The media address of a path, encoded as the host encodes it.
std::string address(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = origin + "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A stereo 16-bit 44.1 kHz tone of `seconds`: 176,400 bytes a second.
std::string write_wav(const Sandbox& box, const std::string& rel, int seconds) {
  const std::uint32_t rate = 44100, bytes = rate * 4 * static_cast<std::uint32_t>(seconds);
  std::string data(bytes, '\0');
  for (std::uint32_t i = 0; i < bytes / 4; ++i) {
    auto v = static_cast<std::int16_t>((i % 100 < 50 ? 1 : -1) * 6000);
    for (int ch = 0; ch < 2; ++ch) {
      data[i * 4 + ch * 2] = static_cast<char>(v & 0xFF);
      data[i * 4 + ch * 2 + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
  }
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  std::string head = "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(rate, 4) +
                     le(rate * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(bytes, 4);
  return box.write(rel, head + data);
}

// The page's own player, once the page shows it; the played ranges of a media element.
const std::string helpers = R"(
  const pagePlayer = (selector) => until(() => document.querySelector(selector), 'the page\'s ' + selector);
  const ranges = (tr) => Array.from({ length: tr.length }, (_, i) => [tr.start(i), tr.end(i)]);
  const covers = (tr, from, to) => ranges(tr).some(([s, e]) => s <= from + 0.1 && e >= to - 0.1);
)";

TEST(MediaPlayback, ASoundNamedInLatin1Plays) {
  Sandbox box;
  std::string wav = write_wav(box, "sound/b\xE9p.wav", 2);  // "bép.wav" in Latin-1
  Viewer v(box, {.args = {wav}, .script = helpers + R"(
    const a = await pagePlayer('audio.media');
    if (a.readyState < 1) await once(a, 'loadedmetadata');
    await log([a.src, Math.round(a.duration)]);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({address(fs::canonical(wav).string()), 2}));
}

TEST(MediaPlayback, SoundPlaysToItsEndAndFromASeekPastTheFirstFourMiB) {
  Sandbox box;
  std::string wav = write_wav(box, "music/tone – señal 72 s.wav", 72);
  ASSERT_GT(fs::file_size(wav), 10u << 20);
  Viewer v(box, {.args = {wav}, .script = helpers + R"(
    // The page plays the file it was opened with, from its start; faster, to its end.
    const a = await pagePlayer('audio.media');
    await log([a.src, a.controls]);
    if (a.readyState < 1) await once(a, 'loadedmetadata');
    await log(Math.round(a.duration));
    // WebKit's player keeps its clock running while it waits for data, and one that runs past
    // the end while waiting plays on and never ends; at 16 times its speed on a busy machine it
    // outruns what has arrived. So it plays fast only once it holds the whole sound.
    a.pause();
    await until(() => covers(a.buffered, 0, a.duration), 'the whole sound buffered');
    a.playbackRate = 16;
    await a.play();
    if (!a.ended) await once(a, 'ended');
    await log([ranges(a.played).some(([s, e]) => s <= 0.5 && e >= 71.5), a.currentTime >= a.duration - 0.5, a.error]);

    // A second player starts 50 s in, 8.8 MB into the file: past the first 4 MiB answer.
    const b = new Audio(a.src);
    await once(b, 'loadedmetadata');
    b.currentTime = 50;
    await once(b, 'seeked');
    await until(() => covers(b.buffered, 50, b.duration), 'the sound from 50 s on buffered');
    b.playbackRate = 8;
    const ended = once(b, 'ended');
    await b.play();
    await ended;
    await log([ranges(b.played), b.currentTime >= b.duration - 0.5]);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 5u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({address(fs::canonical(wav).string()), true}));
  EXPECT_EQ(r[1], 72);
  EXPECT_EQ(r[2], Json::array({true, true, nullptr}));  // played from the start to the end
  ASSERT_EQ(r[3][0].size(), 1u) << r[3];
  EXPECT_NEAR(r[3][0][0][0].get<double>(), 50, 0.5);
  EXPECT_GE(r[3][0][0][1].get<double>(), 71.5);
  EXPECT_EQ(r[3][1], true);
}

TEST(MediaPlayback, SmallFilmPlaysInAVideoElement) {
  Sandbox box;
  std::string film = box.path("films/test card.webm");
  fs::create_directories(box.path("films"));
  Shell made = sh("gst-launch-1.0 -q videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 "
                  "! vp8enc deadline=1 ! webmmux ! filesink location='" + film + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  Viewer v(box, {.args = {film}, .script = helpers + R"(
    const video = await pagePlayer('video.media');
    if (video.readyState < 1) await once(video, 'loadedmetadata');
    await log([video.videoWidth, video.videoHeight, Math.round(video.duration), video.controls]);
    video.playbackRate = 2;
    if (!video.ended) await once(video, 'ended');
    await log(ranges(video.played).some(([s, e]) => s <= 0.1 && e >= 1.9));
    // A frame as decoded: the test card's first bar is white, its last blue. The address
    // allows any origin, so the frame can be read back.
    const still = document.createElement('video');
    still.crossOrigin = 'anonymous';
    still.src = video.src;
    await once(still, 'loadeddata');
    still.currentTime = 0.5;
    await once(still, 'seeked');
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    // The frame reaches the element a little after the seek when the machine is busy.
    await until(() => { g.drawImage(still, 0, 0); return px(310, 10)[2] > 0; }, 'the frame');
    await log([px(10, 10), px(310, 10)]);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({320, 240, 2, true}));
  EXPECT_EQ(r[1], true);
  for (int c = 0; c < 3; ++c) EXPECT_GT(r[2][0][c].get<int>(), 180) << r[2];
  EXPECT_LT(r[2][1][0].get<int>(), 60) << r[2];
  EXPECT_LT(r[2][1][1].get<int>(), 60) << r[2];
  EXPECT_GT(r[2][1][2].get<int>(), 180) << r[2];
}

TEST(MediaPlayback, FilesNotOpenedDoNotPlayHoweverSpelled) {
  Sandbox box;
  std::string opened = write_wav(box, "sound/opened.wav", 2);
  std::string other = write_wav(box, "sound/other.wav", 2);
  fs::create_directories(box.path("sound/sub"));
  fs::create_symlink(other, box.path("link-to-other.wav"));
  Json urls = {address(opened), address(other), address(box.path("sound/sub/../other.wav")),
               address(box.path("sound/./opened.wav/../other.wav")), address(box.path("link-to-other.wav"))};
  Viewer v(box, {.args = {opened}, .script = helpers + R"(
    const urls = )" + urls.dump() + R"(;
    const outcome = await Promise.all(urls.map((url) => {
      const a = new Audio();
      const loaded = once(a, 'loadedmetadata').then(() => 'plays', (e) => String(e.message));
      a.src = url;
      return loaded;
    }));
    await log(outcome);
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  ASSERT_EQ(r[0].size(), 5u);
  EXPECT_EQ(r[0][0], "plays");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(r[0][i].get<std::string>().rfind("media error", 0), 0u) << r[0][i];
}

// The scheme's answers as the web view receives them, read by fetch() in the media probe.
TEST(MediaAddress, AnswersReachTheWebViewAsServed) {
  Sandbox box;
  std::string big = box.write_size("media/big.mp4", 9u << 20);
  std::string other = box.write_size("media/other.mp4", 1000);
  fs::create_symlink(other, box.path("link.mp4"));
  // Names that begin with the opened file's name are other files.
  box.write_size("media/big.mp4.bak", 1000);
  box.write_size("media/big.mp42", 1000);
  Viewer v(box, {.args = {big}, .script = R"(
    const big = )" + Json(address(big)).dump() + R"(;
    const answers = [];
    const cases = [
      [big, null], [big, 'bytes=4194000-8388999'], [big, 'bytes=100-50'],
      [)" + Json(address(other)).dump() + R"(, null],
      [)" + Json(address(box.path("media/x/../other.mp4"))).dump() + R"(, null],
      [)" + Json(address(box.path("link.mp4"))).dump() + R"(, null],
      [)" + Json(origin + "/").dump() + R"(, null],
      [)" + Json(address(big + ".bak")).dump() + R"(, null],
      [)" + Json(address(big + "2")).dump() + R"(, null],
    ];
    for (const [url, range] of cases) {
      const response = await fetch(url, range ? { headers: { Range: range } } : {});
      const bytes = new Uint8Array(await response.arrayBuffer());
      let sum = 0;
      for (let i = 0; i < bytes.length; i += 4099) sum = (sum * 31 + bytes[i]) >>> 0;
      answers.push([response.status, response.headers.get('content-range'), response.headers.get('content-type'),
                    bytes.length, sum]);
    }
    await log(answers);
  )", .program = VORN_MEDIA_PROBE_PATH});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  auto at = [](std::size_t offset) { return static_cast<std::uint8_t>((offset % (1 << 20) * 7 + 3) & 0xFF); };
  auto sum_of = [&](std::size_t first, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; i += 4099) sum = sum * 31 + at(first + i);
    return sum;
  };
  const Json& a = r[0];
  EXPECT_EQ(a[0], Json::array({200, nullptr, "video/mp4", 9u << 20, sum_of(0, 9u << 20)}));
  EXPECT_EQ(a[1], Json::array({206, "bytes 4194000-8388999/9437184", "video/mp4", 4195000, sum_of(4194000, 4195000)}));
  EXPECT_EQ(a[2], Json::array({416, "bytes */9437184", nullptr, 0, 0}));
  for (int i = 3; i < 6; ++i) EXPECT_EQ(a[i], Json::array({403, nullptr, nullptr, 0, 0})) << i;
  EXPECT_EQ(a[6], Json::array({400, nullptr, nullptr, 0, 0}));
  for (int i = 7; i < 9; ++i) EXPECT_EQ(a[i], Json::array({403, nullptr, nullptr, 0, 0})) << i;
}

// Socket inodes of the listening TCP and bound UDP sockets on this machine.
std::set<std::string> listening_inodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    bool tcp = std::string(table).find("tcp") != std::string::npos;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (!tcp || state == "0A") out.insert(inode);
    }
  }
  return out;
}

// Socket inodes held by the processes of a process group.
std::set<std::string> socket_inodes_of_group(pid_t group) {
  std::set<std::string> out;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (getpgid(std::stoi(name)) != group) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
  }
  return out;
}

TEST(MediaAddress, OtherProcessesCannotReadAnAllowedFile) {
  Sandbox box;
  std::string wav = write_wav(box, "private/secret.wav", 30);
  Viewer v(box, {.args = {wav}, .script = helpers + R"(
    const a = await pagePlayer('audio.media');
    if (a.readyState < 1) await once(a, 'loadedmetadata');
    await log(Math.round(a.duration));
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], 30);
  // The page reads the file while another process asks for it by the same address, by name
  // and straight at this machine's loopback, and gets nothing.
  for (const std::string& how : {std::string(""), std::string("--resolve vorodider.orovozevo:80:127.0.0.1 ")}) {
    Shell got = sh("curl -s -o /dev/null -w '%{http_code}' --max-time 5 --noproxy '*' " + how + "'" +
                   address(wav) + "'");
    EXPECT_NE(got.status, 0) << how;
    EXPECT_EQ(got.output, "000") << how;
  }
  // The program serves it through no socket at all.
  std::set<std::string> listening = listening_inodes();
  for (const std::string& inode : socket_inodes_of_group(v.pid()))
    EXPECT_EQ(listening.count(inode), 0u) << "the viewer listens on socket inode " << inode;
}

// In a network namespace of its own, with name lookups pointed at a catcher on the loopback:
// the sound plays and no name is looked up, nothing connects. Afterwards a marker is sent to
// each of the catcher's sockets from inside the namespace: whatever the viewer sent before it
// has been caught by the time the marker is.
TEST(MediaAddress, PlayingReachesNoNetworkAndLooksUpNoName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Sandbox box;
  std::string wav = write_wav(box, "sound/local.wav", 6);
  box.write("ns/resolv.conf", "nameserver 127.0.0.1\n");
  std::string caught = box.path("ns/caught.log");
  box.write("ns/catcher.py", R"(import select, socket, sys
log = open(sys.argv[1], 'a', buffering=1)
socks = []
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(('127.0.0.1', 53))
socks.append(u)
for port in (53, 80, 443):
    t = socket.socket()
    t.bind(('127.0.0.1', port))
    t.listen(8)
    socks.append(t)
log.write('ready\n')
while True:
    for s in select.select(socks, [], [])[0]:
        if s.type == socket.SOCK_DGRAM:
            data, _ = s.recvfrom(4096)
            log.write('marker udp\n' if data == b'marker' else 'udp %r\n' % data[12:60])
        else:
            c, _ = s.accept()
            c.settimeout(5)
            try:
                first = c.recv(6)
            except OSError:
                first = b''
            port = s.getsockname()[1]
            log.write('marker tcp %d\n' % port if first == b'marker' else 'tcp %d\n' % port)
            c.close()
)");
  std::string inside = "ip link set lo up && mount --bind '" + box.path("ns/resolv.conf") +
                       "' /etc/resolv.conf && { python3 '" + box.path("ns/catcher.py") + "' '" + caught +
                       "' & } && until grep -q '^ready$' '" + caught + "' 2>/dev/null; do sleep 0.05; done" +
                       " && exec \"$0\" \"$@\"";
  // The page's own player plays the file from its address to its end; it is not paused or
  // sought, which stalls the web view's player now and then.
  Viewer v(box, {.args = {"--net", "--mount", "sh", "-c", inside, VORN_VIEWER_PATH, wav},
                 .script = helpers + R"(
    const a = await pagePlayer('audio.media');
    if (a.readyState < 1) await once(a, 'loadedmetadata');
    a.playbackRate = 4;
    if (!a.ended) await once(a, 'ended');
    await log([ranges(a.played).some(([s, e]) => s <= 0.5 && e >= 5.5), a.currentTime >= a.duration - 0.5]);
  )", .program = "/usr/bin/unshare"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({true, true}));

  Shell marked = sh("nsenter --target " + std::to_string(v.pid()) + " --net python3 -c \"" +
                    "import socket\n"
                    "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "u.sendto(b'marker', ('127.0.0.1', 53))\n"
                    "for port in (53, 80, 443):\n"
                    "    socket.create_connection(('127.0.0.1', port)).sendall(b'marker')\n"
                    "\" 2>&1");
  ASSERT_EQ(marked.status, 0) << marked.output;
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_all(caught));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(wait_until([&] {
    auto l = lines();
    return std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.starts_with("marker "); }) == 4;
  })) << read_all(caught);
  std::vector<std::string> others;
  for (const auto& line : lines())
    if (line != "ready" && !line.starts_with("marker ")) others.push_back(line);
  EXPECT_TRUE(others.empty()) << read_all(caught);
}

}  // namespace
}  // namespace e2e
