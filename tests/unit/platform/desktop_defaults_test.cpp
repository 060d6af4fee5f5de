// The desktop's default applications as GIO answers them in this process: a change made through
// change_default_applications is what the very next question is answered from, and a
// mimeapps.list is read as GIO reads it.
#include "platform/desktop_defaults.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "unit/gio_process.h"
#include "unit/support.h"

namespace platform {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;

std::string entry_text(const std::string& name) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true %f\n";
}

class DesktopDefaults : public ::testing::Test {
 protected:
  // Written beside and renamed into place, as the program writes the user's files.
  void put(const std::string& rel, const std::string& text) {
    dir.write(rel + ".new", text);
    ASSERT_EQ(std::rename(dir.path(rel + ".new").c_str(), dir.path(rel).c_str()), 0);
  }

  TempDir dir;
  EnvVar config{"XDG_CONFIG_HOME", dir.path("config")};
  EnvVar data{"XDG_DATA_HOME", dir.path("data")};
};

// GIO reads a folder again only once its watch has reported a change, and the report comes in
// its own time, on its own thread: a question asked straight after a change, without waiting
// for it, is answered from what GIO had read before. Many changes in a row, of both kinds the
// program makes: the list names another installed application, and a new application entry
// appears for a default that names it already.
TEST_F(DesktopDefaults, AChangeIsAnsweredFromAtOnce) {
  if (testing_support::ran_in_own_process()) return;
  dir.write("data/applications/first.desktop", entry_text("First"));
  dir.write("data/applications/second.desktop", entry_text("Second"));
  dir.write("config/mimeapps.list", "[Default Applications]\ntext/plain=first.desktop;\n");
  ASSERT_EQ(default_application("text/plain"), "first.desktop");

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string other = round % 2 ? "first.desktop" : "second.desktop";
    change_default_applications([&] {
      put("config/mimeapps.list", "[Default Applications]\ntext/plain=" + other + ";\n");
      return true;
    });
    EXPECT_EQ(default_application("text/plain"), other) << "the list changed";

    const std::string fresh = "fresh-" + std::to_string(round) + ".desktop";
    change_default_applications([&] {
      put("config/mimeapps.list", "[Default Applications]\ntext/plain=" + fresh + ";" + other + ";\n");
      return true;
    });
    ASSERT_EQ(default_application("text/plain"), other) << "a default without its application";
    change_default_applications([&] {
      put("data/applications/" + fresh, entry_text(fresh));
      return true;
    });
    EXPECT_EQ(default_application("text/plain"), fresh) << "a new application entry";
  }
}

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
