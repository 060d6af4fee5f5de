// Saving copies through the real program: the page's Save-a-copy button opens the native save
// dialog, which a user (here xdotool) answers, and the copy lands byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

bool logged(const Viewer& v, const Json& value) {
  for (const auto& r : v.results())
    if (r == value) return true;
  return false;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Clicks Save a copy and reports what the page says when the save is over.
const char* const click_save = R"(
    const waitFor = async (cond, ms) => {
      for (const end = Date.now() + ms; Date.now() < end && !cond();) await new Promise((r) => setTimeout(r, 50));
      return cond();
    };
    const status = () => document.getElementById('save-status').textContent;
    await waitFor(() => document.getElementById('save-copy'), 10000);
    document.getElementById('save-copy').click();
    await log('clicked');
    await waitFor(() => /^(Saved to|The copy)/.test(status()), 60000);
    await log(status());
)";

// Answers the native dialog as a user would: types a full path into its name field.
void answer_dialog(const std::string& path) {
  Shell found = sh("timeout 30 xdotool search --sync --name '^Save a copy$' 2>&1 | head -n1");
  ASSERT_EQ(found.status, 0) << found.output;
  std::string window = found.output.substr(0, found.output.find('\n'));
  ASSERT_FALSE(window.empty());
  Shell typed = sh("xdotool windowfocus --sync " + window + " && sleep 0.5 && xdotool key --clearmodifiers ctrl+a && "
                   "xdotool type --delay 5 '" + path + "' && sleep 0.3 && xdotool key Return");
  ASSERT_EQ(typed.status, 0) << typed.output;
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
    ASSERT_TRUE(v.wait_for([&] { return logged(v, "clicked"); }, 30s)) << v.stderr_text();
    answer_dialog(target);
    auto r = v.wait_done(90s);
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    EXPECT_EQ(r[1], "Saved to " + target);
    EXPECT_TRUE(slurp(target) == slurp(shown)) << "the saved copy differs";
    EXPECT_FALSE(fs::exists(box.path("tmp/vorn-scratch-" + std::to_string(v.pid()) + "/copy.part")));
  }
}

}  // namespace
}  // namespace e2e
