// The shown file is watched: an editor's save makes the page open it again, once; deleting it
// makes no event, and creating it again does; a long text read again stays where it was read.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// An editor's save: write a temporary file, then rename it onto the document.
void editor_save(const Sandbox& box, const std::string& doc, const std::string& text) {
  std::string swap = box.write("docs/.doc.txt.swp", text);
  ASSERT_EQ(std::rename(swap.c_str(), doc.c_str()), 0);
}

TEST(FileWatching, EditorSaveReopensOnceAndDeletingIsSilent) {
  Sandbox box;
  std::string doc = box.write("docs/doc.txt", "first version");
  Viewer v(box, {.args = {doc}, .script = R"(
    let events = 0, lastEvent = 0;
    await vorn.listen('file:changed', () => { events++; lastEvent = performance.now(); });
    const text = () => { const t = document.querySelector('.file-text'); return t ? t.textContent : null; };
    await until(() => text() === 'first version', 'the first version');
    // The page asked to watch the file as it showed it; commands are answered in the order
    // they were sent, so once this one is answered the watch is set.
    await vorn.invoke('vorn_version');
    await log('watching');
    await until(() => text() === 'second version', 'the second version');
    // A change within 150 ms of an event is dropped for good: the next save waits until the
    // program would report it.
    await until(() => performance.now() - lastEvent >= 150, 'the quiet time after the event');
    await log('saved');
    await until(() => text() === 'third version', 'the third version');
    // The file was saved, deleted and saved again: two events, the last one for the third
    // version. An event of the deletion, or a second one of the first save, came before it.
    await log([events, text()]);
  )"});
  ASSERT_TRUE(v.wait_for_result("watching")) << v.stderr_text();
  editor_save(box, doc, "second version");
  ASSERT_TRUE(v.wait_for_result("saved")) << v.stderr_text();
  ASSERT_EQ(unlink(doc.c_str()), 0);
  editor_save(box, doc, "third version");
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 4u) << v.stderr_text();
  EXPECT_EQ(r[2], Json::array({2, "third version"}));
}

TEST(FileWatching, ALongTextReadAgainStaysInPlace) {
  Sandbox box;
  std::string text;
  for (int line = 1; line <= 20000; ++line) text += "line " + std::to_string(line) + "\n";
  std::string doc = box.write("docs/doc.txt", text);
  // The page scrolls to the middle of the text and tells the line at the top of the view; once
  // the file is saved again it tells whether it said it was opening the file, and where it is.
  Viewer v(box, {.args = {doc}, .script = R"(
    const view = document.getElementById('view');
    const shown = () => { const t = document.querySelector('.file-text'); return t ? t.textContent : ''; };
    await until(() => shown().endsWith('line 20000\n'), 'the text');
    await vorn.invoke('vorn_version');
    let opening = false;
    new MutationObserver(() => { opening ||= view.textContent.includes('Opening'); })
      .observe(view, { childList: true, subtree: true, characterData: true });
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    // The line whose row is at the top of the view.
    const top = () => {
      const r = view.getBoundingClientRect();
      const caret = document.caretRangeFromPoint(r.left + 40, r.top + 30);
      if (!caret || caret.startContainer.nodeType !== Node.TEXT_NODE) return null;
      const t = caret.startContainer.data, at = caret.startOffset;
      return t.slice(t.lastIndexOf('\n', at - 1) + 1, t.indexOf('\n', at));
    };
    // Still where it was put, two frames on: the blocks near it are laid out.
    const settled = async (where) => {
      let last = null;
      return until(async () => {
        await frame();
        const now = JSON.stringify([view.scrollTop, top()]);
        const same = now === last;
        last = now;
        return same && [view.scrollTop, top()];
      }, where);
    };
    view.scrollTop = view.scrollHeight / 2;
    const before = await settled('the middle of the text');
    await log(['scrolled', before]);
    await until(() => shown().endsWith('saved again\n'), 'the text saved again');
    await log([opening, await settled('the text read again')]);
  )"});
  Json scrolled;
  ASSERT_TRUE(v.wait_for([&] {
    for (const auto& r : v.results())
      if (r.is_array() && !r.empty() && r[0] == "scrolled") scrolled = r[1];
    return !scrolled.is_null();
  }, ceiling)) << v.stderr_text();
  ASSERT_TRUE(scrolled[1].is_string()) << scrolled;
  EXPECT_NE(scrolled[1], "line 1");
  editor_save(box, doc, text + "saved again\n");
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[1], Json::array({false, scrolled}));
}

}  // namespace
}  // namespace e2e
