// The shown file is watched: an editor's save makes the page open it again, once; deleting it
// makes no event.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

bool logged(const Viewer& v, const Json& value) {
  for (const auto& r : v.results())
    if (r == value) return true;
  return false;
}

TEST(FileWatching, EditorSaveReopensOnceAndDeletingIsSilent) {
  Sandbox box;
  std::string doc = box.write("docs/doc.txt", "first version");
  Viewer v(box, {.args = {doc}, .script = R"(
    let events = 0;
    await vorn.listen('file:changed', () => { events++; });
    const text = () => { const t = document.querySelector('.file-text'); return t ? t.textContent : null; };
    const waitFor = async (cond, ms) => {
      for (const end = Date.now() + ms; Date.now() < end && !cond();) await new Promise((r) => setTimeout(r, 50));
      return cond();
    };
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    await waitFor(() => text() === 'first version', 10000);
    await pause(500);  // the page has asked to watch what it shows
    await log('ready');
    await waitFor(() => text() === 'second version', 10000);
    await pause(1000);
    await log([events, text()]);
    await log('deleting');
    await pause(1500);
    await log([events, text()]);
  )"});
  ASSERT_TRUE(v.wait_for([&] { return logged(v, "ready"); }, 30s)) << v.stderr_text();
  // An editor's save: write a temporary file, then rename it onto the document.
  box.write("docs/.doc.txt.swp", "second version");
  ASSERT_EQ(std::rename(box.path("docs/.doc.txt.swp").c_str(), doc.c_str()), 0);
  ASSERT_TRUE(v.wait_for([&] { return logged(v, "deleting"); }, 30s)) << v.stderr_text();
  ASSERT_EQ(unlink(doc.c_str()), 0);
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 5u) << v.stderr_text();
  EXPECT_EQ(r[1], Json::array({1, "second version"}));
  EXPECT_EQ(r[3], Json::array({1, "second version"}));
}

}  // namespace
}  // namespace e2e
