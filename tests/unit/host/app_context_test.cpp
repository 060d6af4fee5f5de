// The program's fixed description: identity, first window, page policy and which windows may
// use the framework's own commands.
#include "host/app_context.h"

#include <gtest/gtest.h>

#include "host/page_files.h"

namespace vorn {
namespace {

TEST(AppContext, PolicyAsWrittenWithTheMediaScheme) {
  EXPECT_EQ(base_csp,
            "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob: http://vorodider.orovozevo "
            "vorarerav:; worker-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost");
  EXPECT_EQ(context().csp, csp_with_hashes(base_csp, page_script_hashes()));
}

TEST(AppContext, ScriptHashesGoIntoScriptSrcOnly) {
  EXPECT_EQ(csp_with_hashes(base_csp, {}), base_csp);
  std::string csp = csp_with_hashes(base_csp, {"'sha256-AAA='", "'sha256-BBB='"});
  EXPECT_EQ(csp,
            "default-src 'none'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
            "media-src 'self' blob: http://vorodider.orovozevo vorarerav:; worker-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost");
  // A policy whose script-src is the last directive.
  EXPECT_EQ(csp_with_hashes("default-src 'none'; script-src 'self'", {"'sha256-C='"}),
            "default-src 'none'; script-src 'self' 'sha256-C='");
}

TEST(AppContext, IdentityAndFirstWindow) {
  const AppContext& c = context();
  EXPECT_EQ(c.product_name, "Vorn Viewer");
  EXPECT_EQ(c.version, "2.9.0");
  EXPECT_EQ(c.identifier, "com.brevak.vornviewer");
  EXPECT_EQ(c.package_name, "vorn-viewer");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowEntry& w = c.windows[0];
  EXPECT_EQ(find_window_entry(c, "main"), &w);
  EXPECT_EQ(find_window_entry(c, "vorn-2"), nullptr);
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Vorn");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1180, 860));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(480, 360));
  EXPECT_FALSE(w.decorated);
  EXPECT_EQ(c.icon_size, 16);
  EXPECT_EQ(c.icon_rgba.size(), 1024u);
  EXPECT_EQ(c.open_url_patterns, (std::vector<std::string>{"https://*", "http://*", "mailto:*", "ms-settings:*"}));
}

TEST(AppContext, FrameworkCommandsForMainAndVornWindowsOnly) {
  for (const char* label : {"main", "vorn-2", "vorn-17", "vorn-"}) EXPECT_TRUE(framework_commands_allowed(label)) << label;
  for (const char* label : {"other", "vorn", "Main", "main2", "xmain", "VORN-2", "vorn2", " vorn-2", ""})
    EXPECT_FALSE(framework_commands_allowed(label)) << label;
}

}  // namespace
}  // namespace vorn
