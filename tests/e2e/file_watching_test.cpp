// The shown file is watched: an editor's save makes the page open it again, once; deleting it
// makes no event, and creating it again does.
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

}  // namespace
}  // namespace e2e
