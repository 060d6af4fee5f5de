// Saving copies through the real program: the page's Save-a-copy button opens the native save
// dialog, which a user (here xdotool) answers, and the copy lands byte for byte; a large copy
// staged in pieces lands in a folder the page has listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "e2e/background.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Clicks Save a copy and reports what the page says when the save is over.
const char* const click_save = R"(
    const status = () => document.getElementById('save-status').textContent;
    (await until(() => document.getElementById('save-copy'), 'the Save a copy button')).click();
    await log('clicked');
    await until(() => /^(Saved to|The copy)/.test(status()), 'the end of the save');
    await log(status());
)";

// Answers one native dialog as a user would: types a full path into its name field and presses
// Return. The dialog drops keys that come before its field is ready and checks a typed name on
// its own time, so the path is typed again, and Return pressed again, until the dialog has gone.
void answer_dialog_window(const std::string& window, const std::string& path,
                          const std::string& title = "^Save a copy$") {
  auto gone = [&] {
    auto open = windows_named(title);
    return std::find(open.begin(), open.end(), window) == open.end();
  };
  EXPECT_TRUE(wait_until([&] {
    sh("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+a type --delay 5 '" + path + "' 2>/dev/null");
    for (int i = 0; i < 3; ++i) {
      if (gone()) return true;
      sh("xdotool windowfocus --sync " + window + " key Return 2>/dev/null");
      if (wait_until(gone, 1s)) return true;
    }
    return false;
  })) << "the save dialog took " << path;
}

void answer_dialog(const std::string& path) {
  std::string window = wait_for_window("^Save a copy$");
  ASSERT_FALSE(window.empty()) << "no save dialog";
  answer_dialog_window(window, path);
}

// The X windows whose title matches, in the order the server lists them.
std::vector<std::string> windows_titled(const std::string& pattern) {
  std::istringstream found(sh("xdotool search --name '" + pattern + "' 2>/dev/null").output);
  std::vector<std::string> out;
  for (std::string id; std::getline(found, id);) out.push_back(id);
  return out;
}

TEST(SavingCopies, NativeDialogSavesTheShownFile) {
  Sandbox box;
  box.write("out/.keep", "");
  struct Case {
    std::string file;
    std::size_t size;
  };
  // One call up to 64 MiB; above, 32 MiB pieces into the staged copy first.
  for (const Case& c : {Case{"small.txt", 4096}, Case{"large.bin", (100u << 20) + 7}}) {
    SCOPED_TRACE(c.file);
    std::string shown = box.write_size("docs/" + c.file, c.size);
    std::string target = box.path("out/saved-" + c.file);
    Viewer v(box, {.args = {shown}, .script = click_save});
    ASSERT_TRUE(v.wait_for_result("clicked")) << v.stderr_text();
    answer_dialog(target);
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    EXPECT_EQ(r[1], "Saved to " + target);
    EXPECT_TRUE(slurp(target) == slurp(shown)) << "the saved copy differs";
    EXPECT_FALSE(fs::exists(box.path("tmp/vorn-scratch-" + std::to_string(v.pid()) + "/copy.part")));
  }
}

TEST(SavingCopies, TheNativeDialogsOpenInTheShownFilesFolder) {
  // A name typed alone lands in the folder the dialog opened in; the program runs elsewhere.
  struct Case {
    const char* what;
    std::string script;
    const char* title;
    const char* typed;
    const char* answer;
  };
  const Case cases[] = {
      {"a copy", click_save, "^Save a copy$", "kept.txt", "Saved to "},
      {"a PDF", R"(
        await until(() => document.querySelector('.file-name'), 'the shown file');
        const saving = vorn.invoke('print_run', { options: {} });
        await log('clicked');
        const outcome = await saving;
        await log(outcome.ok ? 'Saved to ' + outcome.saved : outcome.reason);
      )", "^Save as PDF$", "kept.pdf", "Saved to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string shown = box.write("docs/report.txt", "the shown file");
    Viewer v(box, {.args = {shown}, .script = c.script, .cwd = box.path("home")});
    ASSERT_TRUE(v.wait_for_result("clicked")) << v.stderr_text();
    std::string window = wait_for_window(c.title);
    ASSERT_FALSE(window.empty()) << "no dialog titled " << c.title;
    answer_dialog_window(window, c.typed, c.title);
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    EXPECT_EQ(r[1], c.answer + box.path(std::string("docs/") + c.typed));
  }
}

// A file whose name is not UTF-8 (Latin-1, in a Latin-1 folder) is saved through the native
// dialog like any other: the dialog opens in its folder, a name typed alone lands there, and the
// path comes back to the page whole. The page's strings hold the stray byte as a lone surrogate,
// so the status is logged as JSON text.
TEST(SavingCopies, ALatin1NamedFileIsSavedThroughTheNativeDialog) {
  Sandbox box;
  std::string content;
  for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
  std::string shown = box.write("caf\xe9 docs/caf\xe9-latin1.txt", content);
  Viewer v(box, {.args = {shown}, .script = R"(
    const status = () => document.getElementById('save-status').textContent;
    (await until(() => document.getElementById('save-copy'), 'the Save a copy button')).click();
    await log('clicked');
    await until(() => /^(Saved to|The copy)/.test(status()), 'the end of the save');
    await log(JSON.stringify(status()));
  )"});
  ASSERT_TRUE(v.wait_for_result("clicked")) << v.stderr_text();
  // The dialog, or the page's word that the save is over without one.
  wait_until([&] { return !windows_named("^Save a copy$").empty() || v.results().size() > 2; });
  auto shown_dialogs = windows_named("^Save a copy$");
  ASSERT_FALSE(shown_dialogs.empty()) << "no save dialog; the page says " << v.stderr_text();
  answer_dialog_window(shown_dialogs[0], "kept.txt");
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[1], "\"Saved to " + box.path("caf") + "\\udce9 docs/kept.txt\"");
  EXPECT_TRUE(slurp(box.path("caf\xe9 docs/kept.txt")) == content) << "the saved copy differs";
}

// Whether the screen shows the dialog's inside drawn: mostly not black, and the white of its file
// list over a good part of it (the light look).
bool painted(const Screenshot& shot, const Area& a) {
  std::size_t black = 0, white = 0, all = 0;
  for (int y = std::max(a.y, 0); y < std::min(a.y + a.height, shot.height); ++y)
    for (int x = std::max(a.x, 0); x < std::min(a.x + a.width, shot.width); ++x) {
      std::uint32_t p = shot.at(x, y);
      ++all;
      black += p == 0x000000;
      white += p == 0xFFFFFF;
    }
  return all > 0 && black * 10 < all && white * 5 > all;
}

// Under a window manager, as on a desktop, both native save dialogs show their inside (name
// field, places, file list) on the screen, not only in their own window: the picture is the
// screen's, as a viewer of the display sees it.
TEST(SavingCopies, TheSaveDialogsPaintUnderAWindowManager) {
  struct Case {
    const char* what;
    const char* script;
    const char* title;
  };
  const Case cases[] = {
      {"a copy", R"(
        (await until(() => document.getElementById('save-copy'), 'the Save a copy button')).click();
        await log('clicked');
      )", "^Save a copy$"},
      {"a PDF", R"(
        await until(() => document.querySelector('.file-name'), 'the shown file');
        vorn.invoke('print_run', { options: {} });
        await log('clicked');
      )", "^Save as PDF$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    WindowManager wm(box);
    ASSERT_TRUE(wm.ready());
    std::string shown = box.write("docs/report.txt", "the shown file");
    Viewer v(box, {.args = {shown}, .script = c.script});
    ASSERT_TRUE(v.wait_for_result("clicked")) << v.stderr_text();
    std::string window = wait_for_window(c.title);
    ASSERT_FALSE(window.empty()) << "no dialog titled " << c.title;
    Area area;
    Screenshot shot;
    wait_until([&] { return painted(shot = screenshot(), area = window_area(window)); });
    EXPECT_TRUE(painted(shot, area)) << "the screen shows the dialog at " << area.x << "," << area.y << " ("
                                     << area.width << "x" << area.height << ") undrawn";
  }
}

TEST(SavingCopies, LargeCopyInPiecesIntoAListedFolder) {
  Sandbox box;
  box.write("listed/.keep", "");
  box.write("unlisted/.keep", "");
  const std::uint64_t total = 200ull << 20;
  const std::string name = "copy of \xe2\x80\x93 film.bin";  // with an en dash
  Viewer v(box, {.script = R"(
    const PIECE = 32 << 20, TOTAL = )" + std::to_string(total) + R"(;
    const piece = new Uint8Array(PIECE);
    for (let i = 0; i < PIECE; i++) piece[i] = ((i & 0xFFFFF) * 7 + 3) & 0xFF;
    const folder = )" + Json(box.path("listed")).dump() + R"(;
    await vorn.invoke('list_dir', { path: folder });
    const stage = async () => {
      for (let offset = 0; offset < TOTAL; offset += PIECE) {
        const n = Math.min(PIECE, TOTAL - offset);
        await vorn.invoke('copy_piece', piece.subarray(0, n), offset === 0 ? { 'x-vorn-first': '1' } : {});
      }
    };
    const save = (folder) => vorn.invoke('save_copy_in', new Uint8Array(0), {
      'x-vorn-folder': encodeURIComponent(folder), 'x-vorn-name': encodeURIComponent()" + Json(name).dump() + R"(),
      'x-vorn-staged': '1' });
    await stage();
    await log(await save(folder));
    await stage();
    await log(await save(folder));  // there already
    await log(await save()" + Json(box.path("unlisted")).dump() + R"());
    await vorn.invoke('copy_discard');
  )"});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  const std::string saved = box.path("listed/" + name);
  EXPECT_EQ(r[0], Json({{"ok", true}, {"saved", saved}}));
  EXPECT_EQ(r[1], Json({{"ok", false}, {"reason", "exists"}}));
  EXPECT_EQ(r[2], Json({{"ok", false}, {"reason", "folder"}}));
  ASSERT_EQ(fs::file_size(saved), total);
  std::ifstream in(saved, std::ios::binary);
  std::vector<char> buf(1 << 20);
  bool same = true;
  for (std::uint64_t offset = 0; same && in.read(buf.data(), static_cast<std::streamsize>(buf.size())); )
    for (std::size_t i = 0; i < buf.size(); ++i, ++offset)
      if (static_cast<std::uint8_t>(buf[i]) != static_cast<std::uint8_t>(((offset % (1 << 20)) * 7 + 3) & 0xFF)) {
        same = false;
        break;
      }
  EXPECT_TRUE(same) << "the saved copy differs from what the page sent";
  EXPECT_FALSE(fs::exists(box.path("tmp/vorn-scratch-" + std::to_string(v.pid()) + "/copy.part")));
}

// Links planted at the copy's name in a listed folder, one to a file outside and one to a name
// outside that does not exist yet: a save never writes through them, with or without
// replacing.
TEST(SavingCopies, ALinkAtTheNameInAListedFolderIsNeverWrittenThrough) {
  Sandbox box;
  box.write("listed/.keep", "");
  const std::string outside = box.write("outside/kept.txt", "outside");
  const std::string nowhere = box.path("outside/made.txt");
  fs::create_symlink(outside, box.path("listed/to-file.txt"));
  fs::create_symlink(nowhere, box.path("listed/to-nowhere.txt"));
  const std::string folder = box.path("listed");
  Viewer v(box, {.script = R"(
    const folder = )" + Json(folder).dump() + R"(;
    await vorn.invoke('list_dir', { path: folder });
    const save = (name, replace, staged) => vorn.invoke('save_copy_in', new TextEncoder().encode(staged ? '' : 'the copy'), {
      'x-vorn-folder': encodeURIComponent(folder), 'x-vorn-name': name,
      ...(replace ? { 'x-vorn-replace': '1' } : {}), ...(staged ? { 'x-vorn-staged': '1' } : {}) });
    await log([await save('to-file.txt', false), await save('to-nowhere.txt', false)]);
    await vorn.invoke('copy_piece', new TextEncoder().encode('the staged copy'), { 'x-vorn-first': '1' });
    await log([await save('to-file.txt', true, true), await save('to-nowhere.txt', true)]);
  )"});
  auto r = v.wait_done(60s);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  const Json exists = {{"ok", false}, {"reason", "exists"}};
  EXPECT_EQ(r[0], Json::array({exists, exists}));
  EXPECT_EQ(r[1], Json::array({Json{{"ok", true}, {"saved", folder + "/to-file.txt"}},
                               Json{{"ok", true}, {"saved", folder + "/to-nowhere.txt"}}}));
  EXPECT_EQ(slurp(outside), "outside");
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_FALSE(fs::is_symlink(box.path("listed/to-file.txt")));
  EXPECT_EQ(slurp(box.path("listed/to-file.txt")), "the staged copy");
  EXPECT_EQ(slurp(box.path("listed/to-nowhere.txt")), "the copy");
}

// Two windows save large copies at once through the native dialog: both stage their pieces
// before either dialog is answered, and each saved copy is that window's own file.
TEST(SavingCopies, TwoWindowsStagingAtOnceEachSaveTheirOwnBytes) {
  Sandbox box;
  // Above what one call carries, so that each copy is staged in pieces; the same name and
  // size, so that both pages lay out alike.
  const std::size_t size = (64u << 20) + 4096;
  const std::string one = box.write("one/same.bin", std::string(size, 'a'));
  const std::string two = box.write("two/same.bin", std::string(size, 'b'));
  const std::string go = box.path("go");
  Viewer v(box, {.args = {one}, .script = R"(
    const waitFor = async (cond, ms) => {
      for (const end = Date.now() + ms; Date.now() < end && !(await cond());) await new Promise((r) => setTimeout(r, 50));
      return cond();
    };
    await waitFor(() => document.getElementById('save-copy'), 20000);
    const box = document.getElementById('save-copy').getBoundingClientRect();
    await log([Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]);
    await vorn.invoke('new_window', { path: )" + Json(two).dump() + R"( });
    // The test clicks the other window's button, then lets this one go on.
    await waitFor(() => vorn.invoke('choose_file', { path: )" + Json(go).dump() + R"(, limit: 0 }).then(() => true, () => false), 120000);
    document.getElementById('save-copy').click();
    await log('clicked');
    const status = () => document.getElementById('save-status').textContent;
    await waitFor(() => /^(Saved to|The copy)/.test(status()), 120000);
    await log(status());
  )"});
  ASSERT_TRUE(v.wait_for([&] { return !v.results().empty(); }, 60s)) << v.stderr_text();
  const Json at = v.results()[0];
  ASSERT_TRUE(v.wait_for([] { return windows_titled("^same.bin — Vorn$").size() == 1; }, 30s));
  const std::string first = windows_titled("^same.bin — Vorn$")[0];
  ASSERT_TRUE(v.wait_for([] { return windows_titled("^same.bin — Vorn$").size() == 2; }, 60s)) << v.stderr_text();
  std::string second;
  for (const auto& id : windows_titled("^same.bin — Vorn$"))
    if (id != first) second = id;
  Shell clicked = sh("xdotool windowraise " + second + " && xdotool mousemove --sync --window " + second + " " +
                     std::to_string(at[0].get<int>()) + " " + std::to_string(at[1].get<int>()) + " click 1");
  ASSERT_EQ(clicked.status, 0) << clicked.output;
  // The second window has staged its copy when its dialog shows; then the first one stages.
  ASSERT_TRUE(v.wait_for([] { return windows_titled("^Save a copy$").size() == 1; }, 120s)) << v.stderr_text();
  box.write("go", "");
  ASSERT_TRUE(v.wait_for([] { return windows_titled("^Save a copy$").size() == 2; }, 120s)) << v.stderr_text();
  auto dialogs = windows_titled("^Save a copy$");
  const std::vector<std::string> targets = {box.path("out-1.bin"), box.path("out-2.bin")};
  for (std::size_t i = 0; i < 2; ++i) answer_dialog_window(dialogs[i], targets[i]);
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  ASSERT_TRUE(v.wait_for([&] { return fs::exists(targets[0]) && fs::exists(targets[1]); }, 60s));
  // The first window's page names where its copy went; the other file is the second's.
  const std::string saved = r[2].get<std::string>();
  ASSERT_TRUE(saved == "Saved to " + targets[0] || saved == "Saved to " + targets[1]) << saved;
  const bool first_is_one = saved == "Saved to " + targets[0];
  ASSERT_TRUE(v.wait_for([&] { return fs::file_size(targets[0]) == size && fs::file_size(targets[1]) == size; }, 60s));
  EXPECT_TRUE(slurp(targets[first_is_one ? 0 : 1]) == std::string(size, 'a')) << "the first window's copy";
  EXPECT_TRUE(slurp(targets[first_is_one ? 1 : 0]) == std::string(size, 'b')) << "the second window's copy";
}

// The program's threads of one name, as the system lists them.
int threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (slurp(task.path().string() + "/comm") == name + "\n") ++n;
  return n;
}

TEST(SavingCopies, DialogsWaitingForTheUserHoldNoThread) {
  Sandbox box;
  fs::create_directories(box.path("control"));
  constexpr int dialogs = 24;
  Viewer v(box, {.script = R"(
    for (let i = 0; i < )" + std::to_string(dialogs) + R"(; i++)
      vorn.invoke('save_copy', new Uint8Array([1, 2, 3]), { 'x-vorn-name': 'copy.txt' }).catch(() => {});
    await log('asked');
    const go = async () => (await vorn.invoke('list_dir', { path: )" + Json(box.path("control")).dump() + R"( }))
        .entries.some((e) => e.name === 'go');
    for (const end = Date.now() + 120000; Date.now() < end && !(await go());) await new Promise((r) => setTimeout(r, 50));
    // Work for the blocking pool is still done.
    await log(await vorn.invoke('copy_piece', new Uint8Array([7]), { 'x-vorn-first': '1' }));
  )"});
  ASSERT_TRUE(v.wait_for_result("asked")) << v.stderr_text();
  ASSERT_TRUE(wait_for_windows("^Save a copy$", dialogs)) << windows_named("^Save a copy$").size();
  // Every dialog waits for its user, and none of them holds a thread meanwhile.
  EXPECT_LT(threads_named(v.pid(), "vorn-blocking"), dialogs);
  box.write("control/go", "");
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[1], nullptr);
}

}  // namespace
}  // namespace e2e
