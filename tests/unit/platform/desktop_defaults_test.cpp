// The desktop's default applications as GIO answers them in this process: a mimeapps.list is
// read as GIO reads it.
#include "platform/desktop_defaults.h"

#include <gtest/gtest.h>

#include "unit/support.h"

namespace platform {
namespace {

TEST(DesktopDefaultsList, ReadAsTheDesktopReadsIt) {
  struct Case {
    const char* what;
    std::string list;
    std::optional<std::set<std::string>> types;
  };
  const std::string us = "vorn.desktop";
  const Case cases[] = {
      {"an empty list", "", std::set<std::string>{}},
      {"ours first, ours later, not ours",
       "[Default Applications]\ntext/plain=vorn.desktop;\nimage/png=eog.desktop;vorn.desktop;\ntext/csv=eog.desktop\n",
       std::set<std::string>{"text/plain", "image/png"}},
      {"an alias stands for its type", "[Default Applications]\ntext/x-markdown=vorn.desktop;\n",
       std::set<std::string>{"text/markdown"}},
      {"of two lines for a type the later counts",
       "[Default Applications]\ntext/plain=vorn.desktop;\ntext/plain=eog.desktop;\n"
       "text/csv=eog.desktop;\ntext/csv=vorn.desktop;\n",
       std::set<std::string>{"text/csv"}},
      {"other sections set no default",
       "[Added Associations]\ntext/plain=vorn.desktop;\n[Default Applications]\nimage/png=vorn.desktop\n",
       std::set<std::string>{"image/png"}},
      {"a name that only begins like ours", "[Default Applications]\ntext/plain=vorn.desktop.old;\n",
       std::set<std::string>{}},
      {"one line the desktop cannot read", "[Default Applications]\ntext/plain=vorn.desktop;\na line without its sign\n",
       std::nullopt},
      {"a section that never ends", "[Default Applications\ntext/plain=vorn.desktop;\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(types_set_to(c.list, us), c.types) << c.what;
}

}  // namespace
}  // namespace platform
