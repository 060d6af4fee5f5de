// What the page shows and what its title bar does: the head of a large text with its note, a cut
// through a character and sizes that round alike, the end of a text of millions of lines, a file
// still being read, a long name in the least window, the file head's buttons that stay put when a
// message comes, and the minimise, maximise or restore and close buttons clicked as a user clicks
// them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/gated_folder.h"
#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {
namespace {

// Numbered lines with two- and four-byte characters (a four-byte one is a UTF-16 surrogate pair
// in the page), and now and then a line far longer than a screen's worth of text, so that the
// text cannot always be cut where a line ends. Exactly `bytes` bytes; a character begins at
// `whole` and at the end.
std::string text_of_size(std::size_t bytes, std::size_t whole) {
  std::string text;
  text.reserve(bytes + 128 * 1024);
  for (int line = 1; text.size() < bytes; ++line) {
    if (line % 60000 == 10) {
      for (int i = 0; i < 20000; ++i) text += "a\xF0\x9F\x98\x80\xC3\xA9";  // a😀é, 7 bytes
      text += '\n';
    } else {
      text += "line " + std::to_string(line) + " of a long text \xC3\xA9 \xF0\x9F\x98\x80\n";
    }
  }
  text.resize(bytes);
  // A character cut by `at` is replaced by plain letters.
  auto begin_character_at = [&](std::size_t at) {
    std::size_t lead = at;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0 || static_cast<unsigned char>(text[lead - 1]) < 0xC0) return;
    for (std::size_t i = lead - 1; i < std::min(at + 4, text.size()); ++i) text[i] = 'x';
  };
  begin_character_at(whole);
  begin_character_at(bytes);
  return text;
}

TEST(PageView, ALargeTextShowsItsFirstEightMiBWithANote) {
  struct Case {
    std::size_t size;
    std::size_t shown;
    const char* size_text;
    const char* note;  // nothing when the whole text is shown
  };
  const Case cases[] = {
      {8u << 20, 8u << 20, "8.0 MB", nullptr},
      {9u << 20, 8u << 20, "9.0 MB", "Showing the first 8.0 MB of 9.0 MB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Sandbox box;
    const std::string text = text_of_size(c.size, c.shown);
    std::string file = box.write("docs/long.txt", text);
    // The page tells what it shows; its text as UTF-8 by its SHA-256; whether the note comes
    // before the text and within the first screen; and, where the text is laid out in pieces,
    // whether a selection across the seam between two pieces reads exactly the text there (at
    // the first seams, the last, and every seam that is not at a line's end) and whether any
    // piece ends in half a surrogate pair.
    Viewer v(box, {.args = {file}, .script = R"(
      const text = await until(() => document.querySelector('.file-text'), 'the text');
      const view = document.getElementById('view');
      const shown = text.textContent;
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(shown)));
      const note = document.querySelector('#view .note');
      const noteFirst = note && Boolean(note.compareDocumentPosition(text) & Node.DOCUMENT_POSITION_FOLLOWING) &&
        note.getBoundingClientRect().bottom <= view.getBoundingClientRect().bottom;
      const pieces = Array.from(text.children);
      const starts = [];
      pieces.reduce((at, piece) => { starts.push(at); return at + piece.textContent.length; }, 0);
      const open = (i) => !pieces[i - 1].textContent.endsWith('\n');
      const seams = pieces.map((_, i) => i).filter((i) => i > 0 && (i <= 2 || i === pieces.length - 1 || open(i)));
      const wrong = [];
      for (const i of seams) {
        const before = pieces[i - 1].firstChild, after = pieces[i].firstChild;
        const from = Math.max(0, before.length - 30), to = Math.min(after.length, 30);
        const range = document.createRange();
        range.setStart(before, from);
        range.setEnd(after, to);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        if (getSelection().toString() !== shown.slice(starts[i - 1] + from, starts[i] + to)) wrong.push('selection at ' + i);
        if (/[\ud800-\udbff]$/.test(pieces[i - 1].textContent)) wrong.push('half a pair at ' + i);
      }
      getSelection().removeAllRanges();
      await log([Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
                 document.querySelector('.file-size').textContent, note && note.textContent, note ? noteFirst : null,
                 seams.filter(open).length > 0, wrong]);
    )"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 2u) << v.stderr_text();
    EXPECT_EQ(r[0], Json::array({sha256_hex(text.substr(0, c.shown)), c.size_text,
                                 c.note ? Json(c.note) : Json(nullptr), c.note ? Json(true) : Json(nullptr), true,
                                 Json::array()}));
  }
}

TEST(PageView, TheCutAtEightMiBKeepsWholeCharactersAndTheNoteTellsTheSizesApart) {
  const std::string a(8u << 20, 'a');
  struct Case {
    const char* what;
    std::string file;
    std::size_t shown;  // characters shown, in the page's UTF-16 units
    std::string ending;  // the shown text's last characters, as UTF-8
    const char* note;  // nothing when the whole text is shown
  };
  const Case cases[] = {
      {"a character cut", a.substr(2) + "\xF0\x9F\x98\x80 more\n", (8u << 20) - 2, "aaa",
       "Showing the first 8,388,606 bytes of 8,388,616 bytes."},
      {"a byte over", a + "b", 8u << 20, "aaa", "Showing the first 8,388,608 bytes of 8,388,609 bytes."},
      {"a little over", a + std::string(20 << 10, 'b'), 8u << 20, "aaa", "Showing the first 8.00 MB of 8.02 MB."},
      {"broken bytes at the cut", a.substr(2) + "\xE0\x80 more", 8u << 20, "a\xEF\xBF\xBD\xEF\xBF\xBD",
       "Showing the first 8,388,608 bytes of 8,388,613 bytes."},
      {"a whole file ending in part of a character", "abc\n\xF0\x9F", 5, "c\n\xEF\xBF\xBD", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string file = box.write("docs/cut.txt", c.file);
    Viewer v(box, {.args = {file}, .script = R"(
      const text = await until(() => document.querySelector('.file-text'), 'the text');
      const note = document.querySelector('#view .note');
      const shown = text.textContent;
      await log([shown.length, shown.slice(-3), note && note.textContent]);
    )"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 2u) << v.stderr_text();
    EXPECT_EQ(r[0], Json::array({c.shown, c.ending, c.note ? Json(c.note) : Json(nullptr)}));
  }
}

TEST(PageView, TheEndOfATextOfMillionsOfLinesCanBeReached) {
  // One-character lines, then a last line of its own. Too many of them for the engine's
  // largest layout height, and fewer.
  struct Case {
    std::size_t lines;
    bool whole;
  };
  for (const Case& c : {Case{2'200'000, false}, Case{1'000'000, true}}) {
    SCOPED_TRACE(c.lines);
    Sandbox box;
    std::string text;
    text.reserve(c.lines * 2 + 16);
    for (std::size_t i = 0; i < c.lines; ++i) text += "x\n";
    text += "LAST-LINE\n";
    std::string file = box.write("docs/lines.txt", text);
    // The page tells its note, the lines it shows and how the text ends, then scrolls to the
    // end and tells which line the text's last row shows and whether that row is in view.
    Viewer v(box, {.args = {file}, .script = R"(
      const text = await until(() => document.querySelector('.file-text'), 'the text');
      const view = document.getElementById('view');
      const note = document.querySelector('#view .note');
      const shown = text.textContent;
      const lines = shown.split('\n').length - 1;
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // Scrolls to the end until it stays there: the blocks laid out near it may change the
      // text's height.
      let last = -1;
      await until(async () => {
        view.scrollTop = view.scrollHeight;
        await frame();
        const same = view.scrollTop === last && view.scrollTop + view.clientHeight >= view.scrollHeight - 1;
        last = view.scrollTop;
        return same;
      }, 'the end of the text');
      const box = text.getBoundingClientRect(), seen = view.getBoundingClientRect();
      const row = parseFloat(getComputedStyle(text).lineHeight);
      const caret = document.caretRangeFromPoint(box.left + 2, box.bottom - row / 2);
      let at = null;
      if (caret && text.contains(caret.startContainer)) {
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(caret.startContainer, caret.startOffset);
        at = range.toString().split('\n').length;
      }
      await log([note && note.textContent, lines, shown.slice(-10), at, box.bottom <= seen.bottom && box.bottom > seen.top]);
    )"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 2u) << v.stderr_text();
    const Json& got = r[0];
    ASSERT_TRUE(got.is_array() && got.size() == 5) << got;
    if (c.whole) {
      EXPECT_EQ(got, Json::array({nullptr, c.lines + 1, "LAST-LINE\n", c.lines + 1, true}));
      continue;
    }
    // As many lines as can be reached, a note saying how many, and the last of them in view.
    std::size_t shown = got[1];
    std::string count = std::to_string(shown);
    for (int at = static_cast<int>(count.size()) - 3; at > 0; at -= 3) count.insert(at, ",");
    char part[32];
    std::snprintf(part, sizeof part, "%.1f MB", static_cast<double>(shown * 2) / (1 << 20));
    EXPECT_EQ(got[0], "Showing the first " + count + " lines (" + part + " of 4.2 MB).");
    EXPECT_GT(shown, 1'500'000u);
    EXPECT_LT(shown, c.lines);
    EXPECT_EQ(got[2], Json("x\nx\nx\nx\nx\n"));
    EXPECT_EQ(got[3], shown) << "the line at the end of the text";
    EXPECT_EQ(got[4], true) << "the end of the text in view";
  }
}

TEST(PageView, AFileStillBeingReadSaysItIsOpening) {
  if (geteuid() != 0 || !std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
  Sandbox box;
  GatedFolder gated(box);
  ASSERT_TRUE(gated.wait_mounted());
  // The page opens a file as its opener does, and every text its view shows until the file is
  // there is kept. The file's reading is held until the test sees it held; the window's calls
  // wait behind it, so the page tells what it saw afterwards.
  Viewer v(box, {.script = R"(
    const view = document.getElementById('view');
    const seen = [];
    const keep = () => { if (seen[seen.length - 1] !== view.textContent.trim()) seen.push(view.textContent.trim()); };
    new MutationObserver(keep).observe(view, { childList: true, subtree: true, characterData: true });
    keep();
    showFile()" + Json(gated.path() + "/doc.txt").dump() + R"(, 'choose_file');
    const text = await until(() => document.querySelector('.file-text'), 'the text');
    await log([seen.slice(0, 2), text.textContent]);
  )"});
  ASSERT_TRUE(v.wait_for([&] { return gated.waiting("doc"); }, ceiling)) << v.stderr_text();
  gated.release("doc");
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::array({Json::array({"Open a file to see it here.", "Opening doc.txt\u2026"}), "gated text\n"}));
}

TEST(PageView, AtTheLeastWindowSizeALongNameStaysOnOneLineEndingInAnEllipsis) {
  Sandbox box;
  std::string file = box.write("docs/a-rather-long-name-for-a-file-that-a-small-window-cannot-show-whole.txt", "short\n");
  Viewer v(box, {.args = {file}, .script = std::string(page_helpers) + R"(
    const name = await waitFor(() => document.querySelector('.file-name'), 'the file name');
    await at('shown', {});
    await waitFor(() => innerWidth === 480 && innerHeight === 360, () => 'the least size, not ' + innerWidth + 'x' + innerHeight);
    await at('least', () => {
      const r = name.getBoundingClientRect(), style = getComputedStyle(name);
      return { height: Math.round(r.height), line: Math.round(parseFloat(style.lineHeight)), inside: r.right <= innerWidth,
               cut: name.scrollWidth > name.clientWidth, ending: style.textOverflow };
    });
  )"});
  ASSERT_TRUE(wait_at(v, "shown").is_object()) << v.stderr_text();
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Shell resized = sh("xdotool windowsize " + window + " 480 360");
  ASSERT_EQ(resized.status, 0) << resized.output;
  Json least = wait_at(v, "least");
  ASSERT_TRUE(least.contains("height")) << least << v.stderr_text();
  EXPECT_EQ(least["height"], least["line"]) << "one line";
  EXPECT_EQ(least["inside"], true);
  EXPECT_EQ(least["cut"], true);
  EXPECT_EQ(least["ending"], "ellipsis");
}

// A window manager on the private display, for as long as the object lives: minimising and
// maximising are its work.
class WindowManager {
 public:
  explicit WindowManager(const Sandbox& box) {
    display();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("HOME", box.path("home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", box.path("config").c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~WindowManager() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const {
    return wait_until([] { return sh("xprop -root _NET_SUPPORTING_WM_CHECK").output.find("window id") != std::string::npos; });
  }

 private:
  pid_t pid_ = -1;
};

std::string net_wm_state(const std::string& window) { return sh("xprop -id " + window + " _NET_WM_STATE").output; }
bool maximized(const std::string& window) {
  std::string state = net_wm_state(window);
  return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}
bool iconic(const std::string& window) {
  return sh("xprop -id " + window + " WM_STATE").output.find("window state: Iconic") != std::string::npos;
}

TEST(TitleBar, ButtonsMinimiseMaximiseRestoreAndClose) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  // The page tells where each button is (its centre in window pixels) and waits for what the
  // click should have done; the test clicks and checks the window's state with the window
  // manager.
  Viewer v(box, {.script = R"(
    const at = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
    };
    const is = (query) => vorn.invoke('plugin:window|' + query);
    const button = () => document.getElementById('maximize').title;
    await log(['maximise', at('maximize'), button()]);
    await until(() => is('is_maximized'), 'a maximised window');
    await until(() => button() === 'Restore', 'the restore button');
    await log(['restore', at('maximize'), button()]);
    await until(async () => !(await is('is_maximized')), 'a restored window');
    await until(() => button() === 'Maximise', 'the maximise button');
    await log(['minimise', at('minimize')]);
    await until(() => is('is_minimized'), 'a minimised window');
    await log(['minimised']);
    await until(async () => !(await is('is_minimized')), 'the window shown again');
    await log(['close', at('close')]);
  )"});
  std::string window = wait_for_window("^Vorn$");
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  // The entry the script logged under `tag`.
  auto step = [&](const std::string& tag) {
    Json found;
    v.wait_for([&] {
      for (const auto& r : v.results())
        if (r.is_array() && !r.empty() && r[0] == tag) found = r;
      return !found.is_null();
    }, ceiling);
    return found;
  };
  auto click = [&](const Json& entry) {
    ASSERT_TRUE(entry.is_array() && entry.size() >= 2) << entry << v.stderr_text();
    Shell clicked = sh("xdotool mousemove --window " + window + " " + std::to_string(entry[1][0].get<int>()) + " " +
                       std::to_string(entry[1][1].get<int>()) + " click 1");
    ASSERT_EQ(clicked.status, 0) << clicked.output;
  };

  Json maximise = step("maximise");
  EXPECT_EQ(maximise[2], "Maximise");
  click(maximise);
  EXPECT_TRUE(wait_until([&] { return maximized(window); })) << net_wm_state(window);

  Json restore = step("restore");
  EXPECT_EQ(restore[2], "Restore");
  click(restore);
  EXPECT_TRUE(wait_until([&] { return !maximized(window); })) << net_wm_state(window);

  click(step("minimise"));
  EXPECT_TRUE(wait_until([&] { return iconic(window); }));
  ASSERT_FALSE(step("minimised").is_null()) << v.stderr_text();
  // The user brings it back from the task bar.
  sh("xdotool windowactivate " + window);

  click(step("close"));
  EXPECT_EQ(v.wait_exit(ceiling), 0) << "closing the last window ends the program";
  EXPECT_TRUE(windows_named("^Vorn$").empty());
}

// A message of the file's head has a line of its own: the buttons stay where they were, so a
// second click at the same place reaches the same button. (Without a file manager on the
// desktop, Properties answers with a message.)
TEST(FileHead, TheButtonsStayPutWhenAMessageComes) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  std::string file = box.write("docs/a.txt", "a short text\n");
  Viewer v(box, {.args = {file}, .script = std::string(page_helpers) + R"(
    const message = () => document.getElementById('save-status').textContent;
    const clicked = [];
    document.addEventListener('click', (e) => {
      const button = e.target.closest('button');
      clicked.push(button ? button.id : e.target.tagName);
    }, true);
    await waitFor(() => document.getElementById('properties'), 'the file head');
    await at('head', () => ({ properties: rect('#properties') }));
    await waitFor(() => message(), 'the message of the first click');
    await at('message', () => ({ properties: rect('#properties'), message: message() }));
    await waitFor(() => clicked.length === 2, 'the second click');
    await log(clicked);
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json head = wait_at(v, "head");
  ASSERT_TRUE(head.contains("properties")) << head << v.stderr_text();
  click(window, head["properties"]);
  Json after = wait_at(v, "message");
  ASSERT_TRUE(after.contains("properties")) << after << v.stderr_text();
  EXPECT_EQ(after["message"], "Windows would not show its properties");
  EXPECT_EQ(after["properties"], head["properties"]);
  click(window, head["properties"]);
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  EXPECT_EQ(r[2], Json({"properties", "properties"}));
}

}  // namespace
}  // namespace e2e
