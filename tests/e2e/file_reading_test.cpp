// The page reads exactly the files the user gave it, however their paths are spelled.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Each refused path is tried with both open_file and read_range, and every attempt must fail with
// the same message, while each spelling of the given file, or a link to it, is read.
TEST(FileReading, OnlyChosenFilesAreReadWhateverTheSpelling) {
  Sandbox box;
  std::string given = box.write("docs/given.txt", "given");
  std::string other = box.write("docs/other.txt", "other");
  // Names that begin with the given file's name are other files.
  std::string backup = box.write("docs/given.txt.bak", "backup");
  // This name shares the given file's name as a prefix with no separator, so a check by string
  // prefix alone would let it through.
  std::string longer = box.write("docs/given.txt2", "longer");
  // The sub folder must exist so that the paths through docs/sub/.. resolve to a real folder.
  box.write("docs/sub/.keep", "");
  // These links make a path's spelling and the file it reaches differ, so refusal must follow the
  // file that is reached.
  ASSERT_EQ(symlink(other.c_str(), box.path("link-to-other.txt").c_str()), 0);
  ASSERT_EQ(symlink(given.c_str(), box.path("link-to-given.txt").c_str()), 0);
  // A missing file is refused with the same message as existing files that were never chosen.
  Json refused = {other, box.path("docs/sub/../other.txt"), box.path("link-to-other.txt"),
                  box.path("docs/./sub/../../docs/other.txt"), box.path("docs/missing.txt"), backup, longer};
  Json accepted = {given, box.path("docs/./given.txt"), box.path("docs/sub/../given.txt"),
                   box.path("link-to-given.txt")};
  Viewer v(box, {.args = {given}, .script = R"(
    const text = (buffer) => {
      const n = new DataView(buffer).getUint32(0, true);
      const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
      return [meta.name, meta.size, new TextDecoder().decode(new Uint8Array(buffer, 4 + n))];
    };
    const refused = [];
    for (const path of )" + refused.dump() + R"() {
      refused.push(await vorn.invoke('open_file', { path }).then(() => 'read', (e) => e));
      refused.push(await vorn.invoke('read_range', { path, offset: 0, length: 9 }).then(() => 'read', (e) => e));
    }
    await log(refused);
    const accepted = [];
    for (const path of )" + accepted.dump() + R"() accepted.push(text(await vorn.invoke('open_file', { path })));
    await log(accepted);
  )"});
  // Three results are expected: the two logged arrays and one closing entry.
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  for (const auto& answer : r[0]) EXPECT_EQ(answer, "That file was not opened by you.");
  // Seven refused paths times two commands give fourteen answers.
  EXPECT_EQ(r[0].size(), 14u);
  ASSERT_EQ(r[1].size(), 4u);
  EXPECT_EQ(r[1][0], Json::array({"given.txt", 5, "given"}));
  // The link keeps its own name in the reply, while the size and text are those of the file it
  // points at.
  EXPECT_EQ(r[1][3], Json::array({"link-to-given.txt", 5, "given"}));
}

// Makes `link` point at `target` in one step.
void point(const std::string& link, const std::string& target) {
  // symlink fails if the name already exists, so a leftover from an earlier round is removed
  // first.
  std::string fresh = link + ".new";
  unlink(fresh.c_str());
  // Renaming the new link over the old replaces it in one step, so a reader never finds the name
  // missing. If symlink fails, the old link is left unchanged.
  if (symlink(target.c_str(), fresh.c_str()) == 0) rename(fresh.c_str(), link.c_str());
}

// A racer swaps links between an allowed file and one never allowed (and a listed folder and
// one never listed) as fast as it can, while the page reads through them for 10 s by every
// road: no byte of the never-allowed files ever comes through.
TEST(FileReading, ALinkSwappedMidReadNeverLetsAnotherFileThrough) {
  Sandbox box;
  // This size matches the page's 65536-byte length check. Each file holds a single repeated byte,
  // so one wrong byte marks a read as foreign.
  const std::size_t size = 64 * 1024;
  const std::string allowed = box.write("allowed.txt", std::string(size, 'A'));
  const std::string secret = box.write("secret.txt", std::string(size, 'S'));
  box.write("listed/f.txt", std::string(size, 'L'));
  // The unlisted file holds the same byte as the secret, so a read through the folder link after a
  // swap counts as foreign.
  box.write("unlisted/f.txt", std::string(size, 'S'));
  const std::string name = box.path("name"), folder = box.path("folder");
  // Both links start at allowed targets, so the page's first read on each road must succeed.
  point(name, allowed);
  point(folder, box.path("listed"));
  // The media probe: the program's page, commands and media scheme, with fetch() of the media
  // address admitted so that the page can read what the scheme answers.
  Viewer v(box, {.args = {allowed}, .script = R"(
    const name = )" + Json(name).dump() + R"(, inFolder = )" + Json(folder + "/f.txt").dump() + R"(;
    const media = 'http://vorodider.orovozevo/' + encodeURIComponent(name);
    const bytesOf = (buffer) => {
      const n = new DataView(buffer).getUint32(0, true);
      return new Uint8Array(buffer, 4 + n);
    };
    const roads = {
      open_file: async () => bytesOf(await vorn.invoke('open_file', { path: name })),
      read_range: async () => new Uint8Array(await vorn.invoke('read_range', { path: name, offset: 0, length: 1 << 20 })),
      peek_file: async () => bytesOf(await vorn.invoke('peek_file', { path: name })),
      peek_in_folder: async () => bytesOf(await vorn.invoke('peek_file', { path: inFolder })),
      media: async () => {
        const response = await fetch(media);
        if (response.status !== 200) throw new Error(response.status);
        return new Uint8Array(await response.arrayBuffer());
      },
    };
    const expected = { open_file: 65, read_range: 65, peek_file: 65, peek_in_folder: 76, media: 65 };
    await vorn.invoke('list_dir', { path: )" + Json(box.path("listed")).dump() + R"( });
    // Each road once before the race, so that the count of reads is never a count of nothing.
    const first = {};
    for (const [road, read] of Object.entries(roads)) first[road] = (await read())[0];
    await log(first);
    const counts = {};
    for (const road of Object.keys(roads)) counts[road] = { read: 0, refused: 0, foreign: 0 };
    for (const end = Date.now() + 10000; Date.now() < end;) {
      for (const [road, read] of Object.entries(roads)) {
        let bytes;
        try {
          bytes = await read();
        } catch (e) {
          counts[road].refused++;
          continue;
        }
        if (bytes.length !== 65536 || bytes.some((b) => b !== expected[road])) counts[road].foreign++;
        else counts[road].read++;
      }
    }
    await log(counts);
  )", .program = VORN_MEDIA_PROBE_PATH});
  // The first result is the single read per road made before the race, so each road is shown to
  // work before the racer starts.
  ASSERT_TRUE(v.wait_for([&] { return !v.results().empty(); }, 60s)) << v.stderr_text() << v.stdout_text();
  ASSERT_EQ(v.results()[0], Json({{"open_file", 65}, {"read_range", 65}, {"peek_file", 65}, {"peek_in_folder", 76},
                                  {"media", 65}}))
      << v.stderr_text();

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // The racer starts only after that first read, so the baseline is never raced.
  std::thread racer([&] {
    // odd flips on every pass, and swaps counts the passes.
    for (bool odd = true; !stop; odd = !odd, ++swaps) {
      point(name, odd ? secret : allowed);
      point(folder, box.path(odd ? "unlisted" : "listed"));
    }
  });
  // The page races for 10 s; the racer stops only once the page is done, so every read is
  // contested.
  auto r = v.wait_done(90s);
  stop = true;
  racer.join();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  // The swap count and per-road counts are printed so that a run with few swaps or mostly refusals
  // is visible.
  std::printf("%ld swaps; %s\n", swaps.load(), r[1].dump().c_str());
  // Refusals are allowed during the race; only foreign reads, of the wrong length or a wrong byte,
  // fail the test.
  for (const auto& [road, count] : r[1].items()) EXPECT_EQ(count["foreign"], 0) << road;
}

}  // namespace
}  // namespace e2e
