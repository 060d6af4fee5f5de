// The per-user registry stand-in: the registry's naming rules, its three value types, keys and
// trees, and a store that survives the process and is never left half written.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "unit/support.h"

namespace platform {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;

// Backslash-separated like every key here; the first test reaches it through other spellings too.
const std::string dwm = "Software\\Microsoft\\Windows\\DWM";

// Sorts a copy, for lists whose order the registry or the directory listing does not fix.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Registry, NamesIgnoreCaseAndKeepTheirSpelling) {
  TempDir dir;
  Registry reg(dir.path("store/registry.json"));  // the folder is made on the first write
  ASSERT_TRUE(reg.set(dwm, "AccentColor", RegValue::dword(0xFFD47800)));
  // Case, forward slashes, and leading, doubled or trailing separators all lead to the same key
  // and value.
  for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
           {dwm, "AccentColor"},
           {"SOFTWARE\\MICROSOFT\\WINDOWS\\DWM", "accentcolor"},
           {"software/microsoft/windows/dwm", "ACCENTCOLOR"},
           {"\\Software\\\\Microsoft\\Windows\\DWM\\", "AccentColor"}}) {
    auto v = reg.query(key, name);
    ASSERT_TRUE(v) << key << " " << name;
    EXPECT_EQ(v->as_dword(), 0xFFD47800u);
  }
  // Lookup matches whole names: a near-miss value name and a deeper key both miss.
  EXPECT_FALSE(reg.query(dwm, "AccentColour"));
  EXPECT_FALSE(reg.query(dwm + "\\Sub", "AccentColor"));

  // Setting through another spelling changes the one value; the key keeps its first spelling.
  ASSERT_TRUE(reg.set("software\\microsoft\\windows\\dwm", "ACCENTCOLOR", RegValue::dword(1)));
  EXPECT_EQ(reg.query(dwm, "AccentColor")->as_dword(), 1u);
  // The value's name takes the spelling of the latest set, while subkeys still reports DWM as it
  // was first written.
  EXPECT_EQ(reg.value_names(dwm), std::vector<std::string>{"ACCENTCOLOR"});
  EXPECT_EQ(reg.subkeys("software\\microsoft\\windows"), std::vector<std::string>{"DWM"});
}

TEST(Registry, DefaultValueAndTypes) {
  TempDir dir;
  Registry reg(dir.path("registry.json"));
  const std::string key = "Software\\Classes\\.pdf";
  // The empty name is the key's default value, absent until something sets it.
  EXPECT_FALSE(reg.query(key, ""));
  ASSERT_TRUE(reg.set(key, "", RegValue::text("Vorn.pdf")));
  ASSERT_TRUE(reg.set(key, "Count", RegValue::dword(7)));
  // Every byte value from 0 to 255, so the binary type must round-trip bytes that are not text.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(reg.set(key, "Blob", RegValue::binary(all)));
  ASSERT_TRUE(reg.set(key, "Empty", RegValue::text("")));

  auto def = reg.query(key, "");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->type, RegType::sz);
  EXPECT_EQ(def->as_text(), "Vorn.pdf");
  // Each as_ accessor gives nothing when the stored type differs, instead of reading the bytes
  // another way.
  EXPECT_FALSE(def->as_dword());
  auto count = reg.query(key, "count");
  EXPECT_EQ(count->type, RegType::dword);
  // A dword is kept as four little-endian bytes: 7 becomes 7, 0, 0, 0.
  EXPECT_EQ(count->data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
  EXPECT_FALSE(count->as_text());
  auto blob = reg.query(key, "BLOB");
  EXPECT_EQ(blob->type, RegType::binary);
  EXPECT_EQ(blob->data, all);
  EXPECT_FALSE(blob->as_dword());
  // An empty string is a value that is present, not an absent one.
  EXPECT_EQ(reg.query(key, "Empty")->as_text(), "");
  // A binary value of four bytes is still not a dword.
  ASSERT_TRUE(reg.set(key, "Four", RegValue::binary({1, 0, 0, 0})));
  EXPECT_FALSE(reg.query(key, "Four")->as_dword());
}

TEST(Registry, KeysValuesAndTrees) {
  TempDir dir;
  Registry reg(dir.path("registry.json"));
  EXPECT_FALSE(reg.key_exists("Software\\Vorn"));
  // Creating a deep key also creates every missing key above it, as the loop below checks.
  ASSERT_TRUE(reg.create_key("Software\\Vorn\\Associations\\Pdf"));
  for (const char* key : {"Software", "software\\vorn", "Software\\Vorn\\Associations", "SOFTWARE\\VORN\\ASSOCIATIONS\\PDF"})
    EXPECT_TRUE(reg.key_exists(key)) << key;
  EXPECT_TRUE(reg.value_names("Software\\Vorn\\Associations\\Pdf").empty());
  // An empty key path is refused.
  EXPECT_FALSE(reg.create_key(""));

  ASSERT_TRUE(reg.set("Software\\Vorn", "Kept", RegValue::dword(1)));
  ASSERT_TRUE(reg.set("Software\\Vorn\\Associations", "Gone", RegValue::dword(2)));
  ASSERT_TRUE(reg.set("Software\\Vorn\\AssociationsOld", "Sibling", RegValue::dword(3)));
  EXPECT_EQ(sorted(reg.subkeys("Software\\Vorn")), (std::vector<std::string>{"Associations", "AssociationsOld"}));

  // Deleting reports true only when the value existed; the repeat and the missing key report
  // false.
  EXPECT_TRUE(reg.delete_value("software\\vorn", "KEPT"));
  EXPECT_FALSE(reg.delete_value("Software\\Vorn", "Kept"));
  EXPECT_FALSE(reg.delete_value("Software\\Nowhere", "Kept"));
  EXPECT_FALSE(reg.query("Software\\Vorn", "Kept"));
  EXPECT_TRUE(reg.key_exists("Software\\Vorn"));  // the key outlives its values

  // The tree is the key, every key below it and all their values.
  EXPECT_TRUE(reg.delete_tree("SOFTWARE\\VORN\\ASSOCIATIONS"));
  EXPECT_FALSE(reg.key_exists("Software\\Vorn\\Associations"));
  EXPECT_FALSE(reg.key_exists("Software\\Vorn\\Associations\\Pdf"));
  EXPECT_FALSE(reg.query("Software\\Vorn\\Associations", "Gone"));
  // A key whose name merely begins the same way is not part of the tree.
  EXPECT_EQ(reg.query("Software\\Vorn\\AssociationsOld", "Sibling")->as_dword(), 3u);
  EXPECT_TRUE(reg.key_exists("Software\\Vorn"));
  // A tree already gone reports false, as does an empty path.
  EXPECT_FALSE(reg.delete_tree("Software\\Vorn\\Associations"));
  EXPECT_FALSE(reg.delete_tree(""));
}

TEST(Registry, StoreOutlivesTheInstanceAndIsReplacedWhole) {
  TempDir dir;
  const std::string store = dir.path("registry.json");
  {
    Registry reg(store);
    ASSERT_TRUE(reg.set(dwm, "ColorPrevalence", RegValue::dword(1)));
  }
  // A new instance over the same file sees what the ended one wrote.
  Registry again(store);
  EXPECT_EQ(again.query(dwm, "colorprevalence")->as_dword(), 1u);

  // Writers in parallel: every change lands, and only the store and its lock file remain.
  std::vector<std::thread> writers;
  // Four instances share one file, each writing 25 distinct names (thread 2 writes v200 to v224),
  // so 100 names appear only if no writer's change overwrites another's.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      Registry mine(store);
      for (int i = 0; i < 25; ++i) mine.set("Software\\Load", "v" + std::to_string(t * 100 + i), RegValue::dword(i));
    });
  for (auto& w : writers) w.join();
  // again was made before the writers ran, yet its query sees all their values.
  EXPECT_EQ(again.value_names("Software\\Load").size(), 100u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
  // No temporary or extra file is left beside the store and its lock.
  EXPECT_EQ(sorted(files), (std::vector<std::string>{"registry.json", "registry.json.lock"}));
  // With exceptions off, parse marks text that is not JSON as discarded instead of throwing.
  EXPECT_FALSE(nlohmann::json::parse(testing_support::read_text(store), nullptr, false).is_discarded());

  // A write that cannot finish leaves the old store as it was.
  std::string before = testing_support::read_text(store);
  // A directory sitting at the store's .new name makes the write fail.
  std::filesystem::create_directory(store + ".new");
  EXPECT_FALSE(again.set(dwm, "ColorPrevalence", RegValue::dword(0)));
  EXPECT_EQ(testing_support::read_text(store), before);
  // The instance's own view also keeps the old value after the failed set.
  EXPECT_EQ(again.query(dwm, "ColorPrevalence")->as_dword(), 1u);
}

TEST(Registry, EntriesOfTheWrongShapeCountAsAbsent) {
  TempDir dir;
  const std::string store = dir.path("registry.json");
  // A store edited by hand: a key that is not a record, values of the wrong shape, bad hex.
  std::ofstream(store) << R"({"software\\a": 5,
    "software\\b": {"name": "Software\\b", "values": {"x": 7, "y": {"name": "y", "type": "REG_DWORD", "data": 3},
      "z": {"name": "z", "type": "REG_BINARY", "data": "01zz02"}}},
    "software\\c": {"name": "Software\\c", "values": []}})";
  Registry reg(store);
  // A key whose entry is a number, not a record, does not exist.
  EXPECT_FALSE(reg.key_exists("Software\\a"));
  // x is a bare number and y holds a number where data is expected as text, so both count as
  // absent.
  EXPECT_FALSE(reg.query("Software\\b", "x"));
  EXPECT_FALSE(reg.query("Software\\b", "y"));
  // Hex is decoded up to the first bad pair: 01 gives 1, zz stops it, and 02 is dropped.
  EXPECT_EQ(reg.query("Software\\b", "z")->data, std::vector<std::uint8_t>{1});
  // values given as an array makes the whole key absent.
  EXPECT_FALSE(reg.key_exists("Software\\c"));
  // And the store can still be written.
  EXPECT_TRUE(reg.set("Software\\c", "v", RegValue::dword(2)));
  EXPECT_EQ(reg.query("Software\\c", "v")->as_dword(), 2u);
}

TEST(Registry, ADamagedStoreIsKeptAsideNeverWrittenOver) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> aside_before;
    std::string aside;
  };
  // Each case names the file its damaged store is kept as: the first number not already taken.
  const Case cases[] = {
      {"text that is not JSON", R"({"software\\vorn": {"name": "Software\\Vorn", "val)", {}, "registry.json.damaged-1"},
      {"JSON that is not a store", "[1, 2, 3]", {}, "registry.json.damaged-1"},
      {"an empty file", "", {}, "registry.json.damaged-1"},
      {"one kept aside before", "\x01\x02 garbage", {"registry.json.damaged-1"}, "registry.json.damaged-2"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string store = dir.write("registry.json", c.before);
    for (const auto& name : c.aside_before) dir.write(name, "an older one");
    std::vector<std::string> lines;
    // The second argument receives the registry's log lines.
    Registry reg(store, [&](const std::string& line) { lines.push_back(line); });
    // Reading it moves nothing and finds nothing.
    EXPECT_FALSE(reg.query(dwm, "ColorPrevalence")) << c.what;
    // Reading a damaged store leaves the file untouched.
    EXPECT_EQ(testing_support::read_text(store), c.before) << c.what;

    // Only the first write moves the damaged store aside and begins a new one.
    ASSERT_TRUE(reg.set(dwm, "ColorPrevalence", RegValue::dword(1))) << c.what;
    EXPECT_EQ(testing_support::read_text(dir.path(c.aside)), c.before) << c.what;
    for (const auto& name : c.aside_before) EXPECT_EQ(testing_support::read_text(dir.path(name)), "an older one");
    EXPECT_EQ(lines, std::vector<std::string>{"registry: " + store + " could not be read; it was kept as " +
                                              dir.path(c.aside) + " and a new store begun"})
        << c.what;
    EXPECT_EQ(reg.query(dwm, "ColorPrevalence")->as_dword(), 1u) << c.what;
    // The new store is a good one: the next change keeps nothing aside.
    ASSERT_TRUE(reg.set(dwm, "Other", RegValue::dword(2)));
    EXPECT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(dir.names().size(), 3 + c.aside_before.size()) << c.what;  // store, lock, the kept ones
  }
}

// A store that is there but cannot be read now (here: another user's) is not taken for an empty
// one: the change fails and the store stays as it was.
TEST(Registry, AStoreThatCannotBeReadNowIsLeftAsItWas) {
  // Only root can act as another user.
  if (geteuid() != 0) GTEST_SKIP() << "acts as another user";
  TempDir dir;
  // Opening the folder to everyone means the child is refused only the store itself, not the
  // folder.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string store = dir.path("registry.json");
  {
    Registry reg(store);
    ASSERT_TRUE(reg.set(dwm, "ColorPrevalence", RegValue::dword(1)));
  }
  // Root owns the store, and 0600 takes away the child's right to read it.
  ASSERT_EQ(chmod(store.c_str(), 0600), 0);
  const std::string before = testing_support::read_text(store);
  // fork keeps the change of user to the child; the parent stays root to check the result.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::vector<std::string> lines;
    Registry reg(store, [&](const std::string& line) { lines.push_back(line); });
    bool written = reg.set(dwm, "Other", RegValue::dword(2));
    // Exit codes are the ones listed in the message on the EXPECT below.
    _exit(written ? 1 : lines.empty() ? 0 : 3);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written over, 2: could not become the other user, 3: kept aside";
  EXPECT_EQ(testing_support::read_text(store), before);
  // No copy was kept aside and no other file appeared.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"registry.json", "registry.json.lock"}));
}

TEST(Registry, LightThemeFallsBackToTheDesktop) {
  TempDir dir;
  // GSettings' memory backend keeps the test's settings in the process.
  EnvVar backend("GSETTINGS_BACKEND", "memory");
  Registry reg(dir.path("registry.json"));
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  {
    EnvVar theme("GTK_THEME", "Adwaita:dark");
    // With nothing stored, AppsUseLightTheme is taken from the desktop: a dark GTK_THEME gives 0.
    EXPECT_EQ(reg.query(key, "AppsUseLightTheme")->as_dword(), 0u);
    // Only that one name falls back; other names under the key stay absent.
    EXPECT_FALSE(reg.query(key, "SomethingElse"));
    ASSERT_TRUE(reg.set(key, "AppsUseLightTheme", RegValue::dword(1)));
    EXPECT_EQ(reg.query(key, "AppsUseLightTheme")->as_dword(), 1u);  // a stored value wins
    ASSERT_TRUE(reg.delete_value(key, "AppsUseLightTheme"));
  }
  EnvVar theme("GTK_THEME", "Adwaita");
  // Under a light theme the fallback gives no value at all, not 1.
  EXPECT_FALSE(reg.query(key, "AppsUseLightTheme"));
}

}  // namespace
}  // namespace platform
