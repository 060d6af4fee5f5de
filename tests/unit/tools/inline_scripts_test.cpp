// Finding the inline scripts of a page, whose hashes the page policy lets run.
#include "tools/inline_scripts.h"

#include <gtest/gtest.h>

namespace pagepack {
namespace {

// A src attribute in any letter case, spacing or quoting excludes the script, but data-src does
// not. An empty body yields one empty string, and an unclosed tag yields nothing.
TEST(InlineScripts, KeepsInlineTextAndSkipsScriptsWithSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"<script src=\"bridge.js\"></script>", {}},
      {"<script>let a = 1;</script>", {"let a = 1;"}},
      {"<script src=\"a.js\"></script>\n<script>\n  go();\n</script>", {"\n  go();\n"}},
      {"<SCRIPT type=\"module\">x()</SCRIPT>", {"x()"}},
      {"<script\n  SRC = 'a.js' defer></script>", {}},
      {"<script data-src=\"a.js\">inline()</script>", {"inline()"}},
      {"<script type=\"application/json\"></script>", {""}},
      {"<p>no scripts</p>", {}},
      {"<script>unclosed", {}},
  };
  // The HTML is streamed into the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

}  // namespace
}  // namespace pagepack
