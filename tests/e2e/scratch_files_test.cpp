// Scratch files through the real program: a large product sent in pieces arrives whole and
// plays from its media address, and the scratch folder is gone after a normal exit, as are
// stale ones at the next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The page's product: 32 MiB pieces of the harness's pattern (byte i of each MiB is i*7+3).
const char* const make_piece = R"(
    const PIECE = 32 << 20;
    const piece = new Uint8Array(PIECE);
    for (let i = 0; i < PIECE; i++) piece[i] = ((i & 0xFFFFF) * 7 + 3) & 0xFF;
)";

std::uint8_t pattern_at(std::uint64_t offset) { return static_cast<std::uint8_t>(((offset % (1 << 20)) * 7 + 3) & 0xFF); }

// Whether the file is `head` followed by `body_size` bytes of the pattern.
::testing::AssertionResult holds_head_and_pattern(const std::string& path, const std::string& head,
                                                  std::uint64_t body_size) {
  // Opened in binary mode so the bytes compared are exactly the bytes on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "cannot open " << path;
  // If the file is shorter than the head, the end of `got` keeps its zero fill and the stream is
  // left failed, so the body loop below never runs.
  std::string got(head.size(), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  if (got != head) return ::testing::AssertionFailure() << "head is " << got;
  // The body is read a MiB at a time. `offset` counts body bytes only, so it is both the index
  // into the pattern and, after the loop, the body's length.
  std::vector<char> buf(1 << 20);
  std::uint64_t offset = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short. gcount gives the bytes it really delivered, and the failed
    // stream then ends the while loop.
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset)
      if (static_cast<std::uint8_t>(buf[static_cast<std::size_t>(i)]) != pattern_at(offset))
        return ::testing::AssertionFailure() << "body differs at byte " << offset;
  }
  // Checked after the loop, so a body that matches the pattern but is cut short, or runs longer,
  // still fails.
  if (offset != body_size) return ::testing::AssertionFailure() << "body has " << offset << " bytes";
  return ::testing::AssertionSuccess();
}

// A 16-bit stereo 44.1 kHz WAV header for `bytes` of sound, as the page writes it.
std::string wav_head(std::uint32_t bytes) {
  // Encodes v as n little-endian bytes, lowest first, as RIFF fields are stored: le(44100, 4)
  // gives 0x44 0xAC 0x00 0x00.
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // The RIFF size is the data size plus the 36 header bytes that follow the size field. The format
  // is 1 with 2 channels at 44100 Hz. The byte rate is 44100 * 2 channels * 2 bytes = 176400, and
  // the block is 4 bytes of 16-bit samples. These must match the page's DataView writes byte for
  // byte, or holds_head_and_pattern fails at the head.
  return "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) + le(176400, 4) +
         le(4, 2) + le(16, 2) + "data" + le(bytes, 4);
}

TEST(ScratchFiles, LargeProductArrivesWholeAndPlaysFromItsAddress) {
  Sandbox box;
  // 300 MiB is not a multiple of the 32 MiB piece, so appendAll sends nine whole pieces and then a
  // 12 MiB subarray. Every piece is a whole number of MiB, so the per-MiB pattern runs on unbroken
  // from one piece to the next.
  const std::uint64_t total = 300ull << 20;
  Viewer v(box, {.script = std::string(make_piece) + R"(
    const TOTAL = )" + std::to_string(total) + R"(;
    const head = new Uint8Array(44);
    const d = new DataView(head.buffer);
    [0x52, 0x49, 0x46, 0x46].forEach((c, i) => d.setUint8(i, c));
    d.setUint32(4, 36 + TOTAL, true);
    'WAVEfmt '.split('').forEach((c, i) => d.setUint8(8 + i, c.charCodeAt(0)));
    d.setUint32(16, 16, true); d.setUint16(20, 1, true); d.setUint16(22, 2, true);
    d.setUint32(24, 44100, true); d.setUint32(28, 176400, true); d.setUint16(32, 4, true); d.setUint16(34, 16, true);
    'data'.split('').forEach((c, i) => d.setUint8(36 + i, c.charCodeAt(0)));
    d.setUint32(40, TOTAL, true);
    const appendAll = async (id) => {
      for (let offset = 0; offset < TOTAL; offset += PIECE) {
        const n = Math.min(PIECE, TOTAL - offset);
        await vorn.invoke('scratch_append', n === PIECE ? piece : piece.subarray(0, n), { 'x-vorn-id': String(id) });
      }
    };

    // Finished with its head in front, as a converter that writes the head last.
    const placedId = await vorn.invoke('scratch_begin');
    await appendAll(placedId);
    const placed = await vorn.invoke('scratch_place', head, { 'x-vorn-id': String(placedId) });
    await log([placedId, placed, await vorn.invoke('file_size', { path: placed })]);
    await log(await vorn.invoke('scratch_append', new Uint8Array(1), { 'x-vorn-id': String(placedId) }).catch((e) => e));

    // Head first, then the body, played in place through the media address.
    const playedId = await vorn.invoke('scratch_begin');
    await vorn.invoke('scratch_append', head, { 'x-vorn-id': String(playedId) });
    await appendAll(playedId);
    const url = await vorn.invoke('scratch_url', { id: playedId });
    await log([url === await vorn.invoke('scratch_url', { id: playedId }), url.startsWith('http://vorodider.orovozevo/')]);
    const audio = new Audio(url);
    await once(audio, 'loadedmetadata');
    await log(Math.round(audio.duration));
    audio.currentTime = audio.duration - 1.5;  // the last piece: past every earlier answer
    await once(audio, 'seeked');
    // Played fast, so that the end comes from the address, not from a real-time wait.
    audio.playbackRate = 16;
    const ended = once(audio, 'ended');
    await audio.play();
    await ended;
    // At speed the player may step a little past the end: at least to the end is enough.
    await log([audio.ended, audio.currentTime >= audio.duration - 0.5]);
  )"});
  auto r = v.wait_done();
  // Checked first, so a page that stopped early shows the viewer's stderr instead of indexing past
  // the results.
  ASSERT_EQ(r.size(), 6u) << v.stderr_text();
  // The scratch folder is named after the viewer's process id under the sandbox's tmp, which lets
  // the test find it without asking the program.
  const std::string folder = box.path("tmp/vorn-scratch-" + std::to_string(v.pid()));
  // The first id handed out is 1, and placing turns its file into 1.whole. The size is the 300 MiB
  // body plus the 44-byte head that scratch_place put in front.
  EXPECT_EQ(r[0], Json::array({1, folder + "/1.whole", total + 44}));
  // An append to an id that has been placed is refused, so placing ends the file's life as a
  // scratch file.
  EXPECT_EQ(r[1], "no such scratch file");
  // Both calls for one id gave the same address, under the media address's prefix.
  EXPECT_EQ(r[2], Json::array({true, true}));
  const double seconds = static_cast<double>(total) / 176400;  // 1783.3 s of sound
  // lround gives 1783, the same rounding as the page's Math.round of the duration the player read
  // from the head.
  EXPECT_EQ(r[3], std::lround(seconds));
  // The player reached its end after the seek into the last piece, so that piece was served
  // through the address.
  EXPECT_EQ(r[4], Json::array({true, true}));
  const std::string head = wav_head(static_cast<std::uint32_t>(total));
  EXPECT_TRUE(holds_head_and_pattern(folder + "/1.whole", head, total));
  EXPECT_FALSE(fs::exists(folder + "/1.part"));
  // File 2 was written head first and never placed, so it is still a .part file with the same
  // content as 1.whole.
  EXPECT_TRUE(holds_head_and_pattern(folder + "/2.part", head, total));
}

// Sets both times to whole seconds before now. The test uses it to put folders on either side of
// the start-up cleanup: 25 hours old is removed, 23 hours old is kept.
void set_mtime(const std::string& path, std::chrono::seconds ago) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // utimensat takes the access time first and the modification time second; the nanoseconds are
  // zero.
  timespec t[2] = {{now.tv_sec - ago.count(), 0}, {now.tv_sec - ago.count(), 0}};
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

TEST(ScratchFiles, FolderGoesAtExitAndStaleOnesAtTheNextStart) {
  Sandbox box;
  box.write("tmp/vorn-scratch-4000001/1.part", "left by a crashed run");
  box.write("tmp/vorn-scratch-4000002/1.part", "a run of today");
  // Aged after the writes, because creating 1.part inside a folder sets that folder's time to now.
  set_mtime(box.path("tmp/vorn-scratch-4000001"), std::chrono::hours(25));
  set_mtime(box.path("tmp/vorn-scratch-4000002"), std::chrono::hours(23));

  // The page leaves one scratch file open and one staged copy piece, so the folder still holds
  // files when the program exits.
  Viewer v(box, {.script = R"(
    const id = await vorn.invoke('scratch_begin');
    await vorn.invoke('scratch_append', new TextEncoder().encode('open body'), { 'x-vorn-id': String(id) });
    await vorn.invoke('copy_piece', new TextEncoder().encode('staged'), { 'x-vorn-first': '1' });
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 1u) << v.stderr_text();
  const std::string folder = box.path("tmp/vorn-scratch-" + std::to_string(v.pid()));
  // The 25-hour folder went at start-up, while the 23-hour one was left.
  EXPECT_FALSE(fs::exists(box.path("tmp/vorn-scratch-4000001")));
  EXPECT_TRUE(fs::exists(box.path("tmp/vorn-scratch-4000002/1.part")));
  EXPECT_TRUE(fs::exists(folder + "/1.part"));
  EXPECT_TRUE(fs::exists(folder + "/copy.part"));
  // The folder is made for its owner only: mode 0700 and nothing for group or others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Asked politely, the program closes its windows, runs its exit handler and ends (idle pool
  // threads must not hold up the exit).
  kill(v.pid(), SIGTERM);
  // Status 0 after SIGTERM means the program ended through its normal exit path.
  EXPECT_EQ(v.wait_exit(ceiling), 0);
  // Removed at exit even though both its files were still open, while the other run's folder
  // stays.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(box.path("tmp/vorn-scratch-4000002/1.part")));
}

// Scratch files on a file system of 12 MiB (a private mount, which needs root): a piece that
// does not fit fails and leaves nothing of itself, and once room is made the same piece again
// gives exactly the bytes sent. The large pieces are ones the host takes in while the page's
// process is still copying them; the small one goes whole.
TEST(ScratchFiles, APieceThatFillsTheDiskLeavesNothingAndTheRetryIsExact) {
  // The mount below needs root, so the test is skipped without it.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  Sandbox box;
  // unshare -m with private propagation gives the viewer a mount namespace of its own, so the host
  // never sees the mount. Inside it, sh mounts a 12 MiB tmpfs over $TMPDIR and execs $0, which is
  // VORN_VIEWER_PATH, the first argument after the -c script.
  Viewer v(box, {.args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                          "mount -t tmpfs -o size=12m,mode=0700 vorn-small \"$TMPDIR\" && exec \"$0\"", VORN_VIEWER_PATH},
                 .script = R"(
    const MiB = 1 << 20;
    const piece = (n, seed) => {
      const b = new Uint8Array(n);
      for (let i = 0; i < n; i++) b[i] = (i * seed + 7) & 0xFF;
      return b;
    };
    const append = (id, bytes) =>
      vorn.invoke('scratch_append', bytes, { 'x-vorn-id': String(id) }).then(() => 'ok', (e) => String(e));
    const filler = await vorn.invoke('scratch_begin');
    const id = await vorn.invoke('scratch_begin');
    const p1 = piece(MiB, 3), p2 = piece(6 * MiB, 5);
    const answers = [await append(filler, piece(6 * MiB, 11)), await append(id, p1), await append(id, p2)];
    await vorn.invoke('scratch_discard', { id: filler });
    answers.push(await append(id, p2));
    const path = await vorn.invoke('scratch_place', new Uint8Array(0), { 'x-vorn-id': String(id) });
    const got = new Uint8Array(await vorn.invoke('read_range', { path, offset: 0, length: 16 * MiB }));
    const want = new Uint8Array(p1.length + p2.length);
    want.set(p1);
    want.set(p2, p1.length);
    answers.push(got.length === want.length && got.every((b, i) => b === want[i]) ? 'exact' : 'differs: ' + got.length);
    await log(answers);
  )", .program = "/usr/bin/unshare"});
  // The filler's 6 MiB plus p1's 1 MiB plus p2's 6 MiB is 13 MiB, more than the 12 MiB mount. The
  // third append fails, and after the filler is discarded the same 6 MiB fits.
  auto r = v.wait_done(60s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  ASSERT_EQ(r[0].size(), 5u);
  EXPECT_EQ(r[0][0], "ok");
  EXPECT_EQ(r[0][1], "ok");
  // The failure reaches the page with the system's out-of-space text and error number 28.
  EXPECT_NE(r[0][2].get<std::string>().find("No space left on device (os error 28)"), std::string::npos) << r[0][2];
  EXPECT_EQ(r[0][3], "ok");
  // read_range asks for up to 16 MiB but gets exactly 7 MiB equal to p1 then p2, so the failed
  // append left no bytes behind.
  EXPECT_EQ(r[0][4], "exact");
}

// The scratch folder's usual name taken by another user (uid 65534) before the program needs
// it: the program makes a folder of its own, and the other user's folder is still there, as
// it was, after the program ends.
TEST(ScratchFiles, ANameTakenByAnotherUserIsSurvivedAndLeftAlone) {
  // Giving a folder to another user needs root, so the test is skipped without it.
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  Sandbox box;
  // Starts empty. The page polls its size and goes on only once the test has written to it.
  const std::string go = box.write("go.txt", "");
  Viewer v(box, {.args = {go}, .script = R"(
    // Waits until the test has taken the name (it then writes into go.txt).
    for (const end = Date.now() + 60000; Date.now() < end;) {
      if ((await vorn.invoke('file_size', { path: )" + Json(go).dump() + R"( })) > 0) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const id = await vorn.invoke('scratch_begin');
    await vorn.invoke('scratch_append', new TextEncoder().encode('our body'), { 'x-vorn-id': String(id) });
    await vorn.invoke('copy_piece', new TextEncoder().encode('our copy'), { 'x-vorn-first': '1' });
    const path = await vorn.invoke('scratch_place', new Uint8Array(0), { 'x-vorn-id': String(id) });
    await log(path);
  )"});
  // The usual name contains the viewer's pid, which is known only once the viewer runs, so the
  // test takes the name while the page waits.
  const std::string name = box.path("tmp/vorn-scratch-" + std::to_string(v.pid()));
  ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  box.write(name + "/1.part", "theirs");
  ASSERT_EQ(chown((name + "/1.part").c_str(), 65534, 65534), 0);
  // Both the folder and its file go to uid 65534. The folder's mode is 0700, so the program cannot
  // use it.
  ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
  // Releases the page.
  box.write("go.txt", "go");
  auto r = v.wait_done(90s);
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  // The folder of the placed file is the path up to its last slash.
  const std::string ours = r[0].get<std::string>().substr(0, r[0].get<std::string>().rfind('/'));
  // The program's own folder is the usual name followed by a dash and more.
  EXPECT_TRUE(ours.starts_with(name + "-")) << ours;
  EXPECT_EQ(read_all(ours + "/1.part"), "our body");
  EXPECT_EQ(read_all(ours + "/copy.part"), "our copy");
  kill(v.pid(), SIGTERM);
  EXPECT_EQ(v.wait_exit(10s), 0);
  // Only its own folder went at exit.
  EXPECT_FALSE(fs::exists(ours));
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(names_in(name), std::vector<std::string>{"1.part"});
  // The other user's folder is unchanged: same owner, only their file, same content.
  EXPECT_EQ(read_all(name + "/1.part"), "theirs");
}

}  // namespace
}  // namespace e2e
