// Scratch files through the real program: a large product sent in pieces arrives whole, and
// the scratch folder is gone after a normal exit, as are stale ones at the next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "cannot open " << path;
  std::string got(head.size(), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  if (got != head) return ::testing::AssertionFailure() << "head is " << got;
  std::vector<char> buf(1 << 20);
  std::uint64_t offset = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset)
      if (static_cast<std::uint8_t>(buf[static_cast<std::size_t>(i)]) != pattern_at(offset))
        return ::testing::AssertionFailure() << "body differs at byte " << offset;
  }
  if (offset != body_size) return ::testing::AssertionFailure() << "body has " << offset << " bytes";
  return ::testing::AssertionSuccess();
}

TEST(ScratchFiles, LargeProductInPiecesArrivesWhole) {
  Sandbox box;
  const std::uint64_t total = 300ull << 20;
  Viewer v(box, {.script = std::string(make_piece) + R"(
    const TOTAL = )" + std::to_string(total) + R"(;
    const id = await vorn.invoke('scratch_begin');
    for (let offset = 0; offset < TOTAL; offset += PIECE) {
      const n = Math.min(PIECE, TOTAL - offset);
      await vorn.invoke('scratch_append', n === PIECE ? piece : piece.subarray(0, n), { 'x-vorn-id': String(id) });
    }
    const placed = await vorn.invoke('scratch_place', new TextEncoder().encode('HEAD:'), { 'x-vorn-id': String(id) });
    await log([id, placed, await vorn.invoke('file_size', { path: placed })]);
    await log(await vorn.invoke('scratch_append', new Uint8Array(1), { 'x-vorn-id': String(id) }).catch((e) => e));
  )"});
  auto r = v.wait_done(180s);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  const std::string folder = box.path("tmp/vorn-scratch-" + std::to_string(v.pid()));
  EXPECT_EQ(r[0], Json::array({1, folder + "/1.whole", total + 5}));
  EXPECT_EQ(r[1], "no such scratch file");
  EXPECT_TRUE(holds_head_and_pattern(folder + "/1.whole", "HEAD:", total));
  EXPECT_FALSE(fs::exists(folder + "/1.part"));
}

void set_mtime(const std::string& path, std::chrono::seconds ago) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec t[2] = {{now.tv_sec - ago.count(), 0}, {now.tv_sec - ago.count(), 0}};
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

TEST(ScratchFiles, FolderGoesAtExitAndStaleOnesAtTheNextStart) {
  Sandbox box;
  box.write("tmp/vorn-scratch-4000001/1.part", "left by a crashed run");
  box.write("tmp/vorn-scratch-4000002/1.part", "a run of today");
  set_mtime(box.path("tmp/vorn-scratch-4000001"), std::chrono::hours(25));
  set_mtime(box.path("tmp/vorn-scratch-4000002"), std::chrono::hours(23));

  Viewer v(box, {.script = R"(
    const id = await vorn.invoke('scratch_begin');
    await vorn.invoke('scratch_append', new TextEncoder().encode('open body'), { 'x-vorn-id': String(id) });
    await vorn.invoke('copy_piece', new TextEncoder().encode('staged'), { 'x-vorn-first': '1' });
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 1u) << v.stderr_text();
  const std::string folder = box.path("tmp/vorn-scratch-" + std::to_string(v.pid()));
  EXPECT_FALSE(fs::exists(box.path("tmp/vorn-scratch-4000001")));
  EXPECT_TRUE(fs::exists(box.path("tmp/vorn-scratch-4000002/1.part")));
  EXPECT_TRUE(fs::exists(folder + "/1.part"));
  EXPECT_TRUE(fs::exists(folder + "/copy.part"));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Asked politely, the program closes its windows, runs its exit handler and ends at once
  // (idle pool threads must not hold up the exit).
  kill(v.pid(), SIGTERM);
  EXPECT_EQ(v.wait_exit(5s), 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(box.path("tmp/vorn-scratch-4000002/1.part")));
}

}  // namespace
}  // namespace e2e
