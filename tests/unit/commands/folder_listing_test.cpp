// Folder listing as the page's opener sees it: natural order, which entries are shown, links,
// the default folder, the Explorer settings, places, and the Browsed record.
#include "commands/folder_listing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "framework/json_text.h"
#include "host/host_state.h"
#include "platform/registry.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The table gives only the sign of natural_order. The loop reduces each result to -1, 0 or 1, so
// any magnitude passes. Trace "a007b" against "a7b": 'a' matches, the digit runs 007 and 7 both
// have the value 7, then 'b' matches, so the result is 0.
TEST(NaturalOrder, ComparesNumbersByValueAndLettersWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Example from the digit-against-other rows: in "a.99" against "a1", '.' (0x2E) meets the digit
  // '1' (0x31). They compare by code point, so the answer is -1 and the 99 that follows is never
  // read.
  const Case cases[] = {
      {"file2", "file10", -1},
      {"file10", "file2", 1},
      {"File", "file", 0},
      {"a007b", "a7b", 0},
      {"x9", "xa", -1},
      {"abc", "abcd", -1},
      {"", "", 0},
      {"", "a", -1},
      {"a", "B", -1},
      {"Été", "été", 0},
      {"Ärger", "ärger2", -1},
      {"z", "é", -1},
      {"img12.png", "IMG2.png", 1},
      {"v1.10", "v1.9", 1},
      // Runs too long for 128 bits count as 0.
      {"n340282366920938463463374607431768211456", "n0", 0},
      {"n340282366920938463463374607431768211455", "n0", 1},
      {"1a", "01A", 0},
      // Runs of digits: by value, then on with what follows them.
      {"a1b2", "a1b10", -1},
      {"a10b1", "a9b99", 1},
      {"2", "10", -1},
      {"a1", "a", 1},
      {"a1", "a1b", -1},
      {"1000000000000000000000", "999999999999999999999", 1},  // past 64 bits
      {"18446744073709551616", "18446744073709551615", 1},
      // A digit against anything else goes by the digit's code point, whatever its run holds.
      {"9", "a", -1},
      {"a.99", "a1", -1},
      {"a-7", "a0", -1},
      {"a:0", "a9", 1},
      {"a_1", "a1", 1},
      {" 1", "1", -1},
      {"a\xD9\xA1", "a1", 1},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
      // Leading zeros count for nothing, however many.
      {"x0010", "x9", 1},
      {"x000", "x0", 0},
      {"x00", "x", 1},
      {"file01.txt", "file1.txt", 0},
      {"a01b2", "a1b02", 0},
      {"v1.010", "v1.9", 1},
      // Equal keys in other spellings.
      {"\xC3\x84RGER", "\xC3\xA4rger", 0},
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", 0},  // FULLWIDTH A and a
      {"\xEF\xBD\x81", "a", 1},
      {"Z", "a", 1},
      // Bytes that are not UTF-8 read as replacement characters, one per invalid sequence.
      {"caf\xE9", "caf\xEF\xBF\xBD", 0},
      {"caf\xE9", "cafz", 1},
      {"a\xFF" "1", "a\xFE" "2", -1},
      {"a\xFF" "10", "a\xFE" "9", 1},
      {"\xC3", "\xEF\xBF\xBD", 0},
      {"\xE2\x82", "\xEF\xBF\xBD", 0},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", -1},
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", 1},  // a character past the replacement one
  };
  // Each case is checked in one direction only. Cases that must hold both ways, such as
  // "file2"/"file10", are listed twice with opposite signs.
  for (const Case& c : cases) {
    int got = natural_order(c.a, c.b);
    // (got > 0) - (got < 0) turns any int into its sign. This keeps the test from depending on how
    // far apart natural_order says two names are.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // natural_less must be true exactly where the order is -1. Equal keys give false in both
    // directions, which is what a sort relies on.
    EXPECT_EQ(natural_less(c.a, c.b), c.order < 0) << c.a << " vs " << c.b;
  }
}

// Folders come first, then files, each group in natural order. Names with equal keys
// (File/file/FILE, v007/V7/v7) must keep their input order, so the sort is checked for stability.
TEST(NaturalOrder, SortPutsFoldersFirstAndKeepsEqualNamesInTheirOrder) {
  // The size field records each entry's position in the input among the equal-keyed names. v10
  // holds 6 but is a folder, so it moves up among the folders and leaves v7's 7 after V7's 5.
  std::vector<Entry> entries = {
      {"img12.png", "", false, 0, 0}, {"alpha", "", false, 0, 0},     {"IMG2.png", "", false, 0, 0},
      {"zeta", "", true, 0, 0},       {"img1.png", "", false, 0, 0},  {"File", "", false, 1, 0},
      {"file", "", false, 2, 0},      {"Beta", "", true, 0, 0},       {"FILE", "", false, 3, 0},
      {"v007", "", false, 4, 0},      {"V7", "", false, 5, 0},        {"v10", "", true, 6, 0},
      {"v7", "", false, 7, 0},        {"v1000000000000000000000", "", false, 8, 0},
  };
  sort_entries(entries);
  std::vector<std::pair<std::string, std::uint64_t>> names;
  // Pairing each name with its size shows which of two equal-keyed entries came first. Names alone
  // could not tell "File" from a reordered "file".
  for (const auto& e : entries) names.emplace_back(e.name, e.size);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::uint64_t>>{{"Beta", 0},
                                                                        {"v10", 6},
                                                                        {"zeta", 0},
                                                                        {"alpha", 0},
                                                                        {"File", 1},
                                                                        {"file", 2},
                                                                        {"FILE", 3},
                                                                        {"img1.png", 0},
                                                                        {"IMG2.png", 0},
                                                                        {"img12.png", 0},
                                                                        {"v007", 4},
                                                                        {"V7", 5},
                                                                        {"v7", 7},
                                                                        {"v1000000000000000000000", 8}}));
}

// The listing's JSON is written by hand for speed: it must read exactly as the general writer
// would write the same values, whatever the names hold.
TEST(ListingJson, AsTheGeneralWriterWritesIt) {
  // The names cover quotes, backslash, control bytes including 0x7F, valid multibyte UTF-8, bytes
  // that are not UTF-8, an empty name and "</script>". Every escaping path of the hand-written
  // writer is exercised.
  const std::string names[] = {"plain.txt", "with \"quotes\" and \\ back", "tab\tnew\nline\x01\x1f\x7f",
                               "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9D\x84\x9E", "stray \xE9 \xFF\xFE bytes", "",
                               "/slash/and/</script>"};
  // Sizes run up to the largest uint64 so that integer formatting is checked at the top of the
  // range. modified is size / 3, which gives each entry a second, different number.
  const std::uint64_t sizes[] = {0, 1, 18446744073709551615u, 4096, 1000000000000, 7, 42};
  // Both shapes of a listing are covered: a failed one has an error and no parent, a successful
  // one has a parent and no error.
  for (bool failed : {false, true}) {
    Listing l;
    l.path = "/home/\xE9t\xC3\xA9/\"x\"";
    if (failed) l.error = "That file could not be read: \"odd\" \xE9";
    else l.parent = "/home/\xE9t\xC3\xA9";
    for (std::size_t i = 0; i < std::size(names); ++i)
      l.entries.push_back({names[i], l.path + "/" + names[i], i % 2 == 0, sizes[i], sizes[i] / 3});

    // ordered_json keeps keys in insertion order. The reference therefore fixes the order name,
    // path, dir, size, modified that listing_json must reproduce.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const Entry& e : l.entries) {
      nlohmann::ordered_json j;
      j["name"] = e.name;
      j["path"] = e.path;
      j["dir"] = e.dir;
      j["size"] = e.size;
      j["modified"] = e.modified;
      entries.push_back(std::move(j));
    }
    nlohmann::ordered_json whole;
    whole["path"] = l.path;
    // An empty optional must come out as JSON null, not as an empty string or a missing key.
    whole["parent"] = l.parent ? nlohmann::ordered_json(*l.parent) : nlohmann::ordered_json(nullptr);
    whole["entries"] = std::move(entries);
    whole["error"] = l.error ? nlohmann::ordered_json(*l.error) : nlohmann::ordered_json(nullptr);
    // The comparison is on the exact text, so spacing, escapes and key order must all match.
    EXPECT_EQ(listing_json(l), fw::write_json(whole)) << failed;
  }
  // A default Listing has an empty path, null parent and error, and an empty entries array.
  EXPECT_EQ(listing_json(Listing{}), R"({"path":"","parent":null,"entries":[],"error":null})");
}

// mkdtemp replaces the XXXXXX in place, so the template must be a writable char array, not a
// string literal.
TEST(ExplorerSettings, ReadFromTheRegistryStandIn) {
  char tmpl[] = "/tmp/vorn-reg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    std::optional<platform::RegValue> hidden, super_hidden;
    bool show_hidden, show_system;
  };
  using platform::RegValue;
  // Hidden counts only as the dword 1; the value 2, a text "1" or no value shows nothing.
  // ShowSuperHidden matters only when Hidden is already dword 1, and only as dword 1. For example,
  // Hidden 2 with ShowSuperHidden 1 gives false for both.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {RegValue::dword(2), std::nullopt, false, false},
      {RegValue::dword(2), RegValue::dword(1), false, false},
      {RegValue::dword(1), std::nullopt, true, false},
      {RegValue::dword(1), RegValue::dword(0), true, false},
      {RegValue::dword(1), RegValue::dword(1), true, true},
      {RegValue::text("1"), RegValue::dword(1), false, false},
      {RegValue::dword(1), RegValue::text("1"), true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own store file, so values set for one case cannot be read by the next. n
    // has already been incremented, so the failure messages count from 1.
    platform::Registry reg(dir + "/store-" + std::to_string(n++) + ".json");
    if (c.hidden) reg.set(explorer_advanced_key, "Hidden", *c.hidden);
    if (c.super_hidden) reg.set(explorer_advanced_key, "ShowSuperHidden", *c.super_hidden);
    ExplorerSettings s = read_explorer_settings(reg);
    EXPECT_EQ(s.show_hidden, c.show_hidden) << n;
    EXPECT_EQ(s.show_system, c.show_system) << n;
  }
  fs::remove_all(dir);
}

// A system flag alone never hides an entry. Hidden needs show_hidden, and hidden together with
// system needs both settings before the entry is shown.
TEST(ExplorerSettings, WhichAttributesAreShown) {
  struct Case {
    bool hidden, system;
    ExplorerSettings settings;
    bool shown;
  };
  const Case cases[] = {
      {false, false, {false, false}, true}, {false, true, {false, false}, true},
      {true, false, {false, false}, false}, {true, false, {true, false}, true},
      {true, true, {true, false}, false},   {true, true, {true, true}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown_by_attributes(c.hidden, c.system, c.settings), c.shown)
        << c.hidden << c.system << c.settings.show_hidden << c.settings.show_system;
}

// On POSIX paths the parent drops the last component and ignores a trailing slash; "/" and
// relative paths have none. For a UNC share the parent is its server, with extra trailing
// backslashes ignored. A bare server, a "\\?\" prefix, an empty server name or a folder inside a
// share give none.
TEST(ListingParent, FolderAboveOrServerOfAShare) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", std::nullopt},
      {"/home", "/"},
      {"/home/ana/", "/home"},
      {"/home/ana/Music", "/home/ana"},
      {"docs", std::nullopt},
      {"\\\\server\\share", "\\\\server"},
      {"\\\\server\\share\\\\", "\\\\server"},
      {"\\\\server", std::nullopt},
      {"\\\\?\\share", std::nullopt},
      {"\\\\\\share", std::nullopt},
      {"\\\\server\\share\\more", std::nullopt},
  };
  for (const auto& [folder, parent] : cases) EXPECT_EQ(listing_parent(folder), parent) << folder;
}

// Each test gets its own temporary folder, with the registry file inside it. HOME is saved because
// several tests point it at that folder.
class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-list-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    registry_ = std::make_unique<platform::Registry>(dir_ + "/registry.json");
    // state_ holds a raw pointer into registry_. registry_ is declared before state_, so it is
    // destroyed after state_ and the pointer stays valid for state_'s whole life.
    state_.files.registry = registry_.get();
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    // HOME is put back exactly as it was, including removing it when it was not set before the
    // test.
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
    fs::remove_all(dir_);
  }
  // write creates any missing parent folders and fills the file with `size` bytes of 'x'. It
  // returns the full path.
  std::string write(const std::string& rel, std::size_t size = 0) {
    std::string p = dir_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  static std::vector<std::string> names(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    return out;
  }
  // The browsed record is read under its own mutex, as the listing code writes to it.
  bool browsed(const std::string& path) {
    std::lock_guard lock(state_.files.browsed.mu);
    return state_.files.browsed.folders.count(path) > 0;
  }

  std::string dir_;
  std::optional<std::string> saved_home_;
  std::unique_ptr<platform::Registry> registry_;
  HostState state_;
};

// The expected names leave out .git and .env but keep .gitignore. The link to a folder sorts with
// the folders, and the broken link sorts with the files.
TEST_F(FolderListing, EntriesAsExplorerWouldShowThem) {
  std::string root = dir_ + "/box";
  write("box/.git/HEAD");
  write("box/.env", 3);
  write("box/.gitignore", 7);
  write("box/file10.txt", 10);
  write("box/File2.txt", 2);
  write("box/zeta/inner.txt");
  write("target/deep.txt");
  // Three links are made: one to a folder, one to a file, and one whose target does not exist.
  fs::create_directory_symlink(dir_ + "/target", root + "/link-to-folder");
  fs::create_symlink(root + "/file10.txt", root + "/link-to-file");
  fs::create_symlink(dir_ + "/gone", root + "/broken-link");
  // 2001-09-09T01:46:40.123Z
  timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/File2.txt").c_str(), times, 0), 0);

  // The path is passed with a trailing slash. It is echoed back unchanged, while the parent is
  // worked out as dir_.
  Listing l = list_dir(state_.files.browsed, *registry_, root + "/");
  EXPECT_EQ(l.path, root + "/");
  EXPECT_EQ(l.parent, dir_);
  EXPECT_EQ(l.error, std::nullopt);
  EXPECT_EQ(names(l), (std::vector<std::string>{"link-to-folder", "zeta", ".gitignore", "broken-link", "File2.txt",
                                                "file10.txt", "link-to-file"}));
  auto find = [&](const std::string& name) {
    for (const auto& e : l.entries)
      if (e.name == name) return e;
    return Entry{};
  };
  EXPECT_TRUE(find("link-to-folder").dir);
  EXPECT_EQ(find("link-to-folder").size, 0u);
  EXPECT_EQ(find("link-to-folder").path, root + "/link-to-folder");
  EXPECT_FALSE(find("link-to-file").dir);
  EXPECT_EQ(find("link-to-file").size, 10u);  // the target's
  EXPECT_FALSE(find("broken-link").dir);      // its own information
  // A broken link reports its own size. On POSIX that is the length of the target path text it
  // stores.
  EXPECT_EQ(find("broken-link").size, (dir_ + "/gone").size());
  EXPECT_EQ(find(".gitignore").size, 7u);
  EXPECT_EQ(find("File2.txt").modified, 1000000000123u);
  // The browsed record is keyed by the canonical folder path, which has no trailing slash.
  EXPECT_TRUE(browsed(fs::canonical(root).string()));

  // The answer's keys keep their order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(listing_json(l));
  // The parsed answer is walked with ordered_json so that the key order as written is what gets
  // checked.
  std::vector<std::string> keys, entry_keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  for (auto it = j["entries"][0].begin(); it != j["entries"][0].end(); ++it) entry_keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "parent", "entries", "error"}));
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"name", "path", "dir", "size", "modified"}));
}

// Sorting reads the stray 0xE9 as U+FFFD, which is above é (U+00E9). The names already differ at
// that character, before the numbers are reached, so "café 10.txt" comes before "caf? 2.txt" even
// though 2 < 10.
TEST_F(FolderListing, NamesThatAreNotUtf8KeepTheirBytes) {
  std::string root = dir_ + "/old";
  write("old/caf\xE9 2.txt");
  write("old/caf\xC3\xA9 10.txt");
  Listing l = list_dir(state_.files.browsed, *registry_, root);
  // Sorted as the names read (the stray byte as a replacement character), paths kept whole.
  EXPECT_EQ(names(l), (std::vector<std::string>{"caf\xC3\xA9 10.txt", "caf\xE9 2.txt"}));
  // The entry's path keeps the raw byte, so the file can still be opened by that path.
  EXPECT_EQ(l.entries[1].path, root + "/caf\xE9 2.txt");
  std::string json = listing_json(l);
  EXPECT_NE(json.find(R"({"name":"caf\udce9 2.txt","path":")" + root + R"(/caf\udce9 2.txt",)"), std::string::npos)
      << json;
}

// No argument and an empty argument both mean the default. That default is HOME until
// HOME/Documents exists, and then it is Documents.
TEST_F(FolderListing, DefaultFolderIsDocumentsOrHome) {
  std::string home = dir_ + "/home";
  fs::create_directories(home);
  // setenv overwrites HOME for this test only; TearDown restores it.
  setenv("HOME", home.c_str(), 1);
  for (const std::optional<std::string>& arg : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(list_dir(state_.files.browsed, *registry_, arg).path, home);
  fs::create_directories(home + "/Documents");
  write("home/Documents/letter.txt");
  Listing l = list_dir(state_.files.browsed, *registry_, std::nullopt);
  EXPECT_EQ(l.path, home + "/Documents");
  EXPECT_EQ(names(l), std::vector<std::string>{"letter.txt"});
  // Listing the default folder records it in Browsed, just as listing a named folder does.
  EXPECT_TRUE(browsed(fs::canonical(home + "/Documents").string()));
}

// A missing folder gives only the error message. The path is echoed, there is no parent, and
// nothing is added to Browsed.
TEST_F(FolderListing, FoldersThatCannotBeListed) {
  Listing missing = list_dir(state_.files.browsed, *registry_, dir_ + "/missing");
  EXPECT_EQ(missing.error, "That file is not there any more.");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.parent, std::nullopt);
  EXPECT_EQ(missing.path, dir_ + "/missing");
  EXPECT_TRUE(state_.files.browsed.folders.empty());

  // Exists but cannot be listed: recorded all the same.
  std::string file = write("plain.txt", 4);
  Listing not_folder = list_dir(state_.files.browsed, *registry_, file);
  EXPECT_EQ(not_folder.error, "That file could not be read: Not a directory (os error 20)");
  EXPECT_EQ(not_folder.parent, std::nullopt);
  EXPECT_TRUE(browsed(fs::canonical(file).string()));
  // A failed listing still serialises entries as [] and parent as null, not as missing keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(listing_json(not_folder));
  EXPECT_TRUE(j["parent"].is_null());
  EXPECT_EQ(j["entries"], nlohmann::ordered_json::array());
}

// Places appear in a fixed order (Documents, Desktop, Downloads, Pictures, Home), whatever order
// the folders were created in. A link to a folder counts as a folder. Music is a plain file and is
// left out, and a HOME that does not exist yields no places.
TEST_F(FolderListing, PlacesUnderHomeInTheirOrder) {
  std::string home = dir_ + "/home";
  setenv("HOME", home.c_str(), 1);
  EXPECT_TRUE(places().empty());
  for (const char* name : {"Pictures", "Desktop", "Documents"}) fs::create_directories(home + "/" + name);
  fs::create_directories(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", home + "/Downloads");
  std::ofstream(home + "/Music") << "a file, not a folder";
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : places()) got.emplace_back(p.label, p.path);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Documents", home + "/Documents"},
                                                                     {"Desktop", home + "/Desktop"},
                                                                     {"Downloads", home + "/Downloads"},
                                                                     {"Pictures", home + "/Pictures"},
                                                                     {"Home", home}}));
  // The JSON begins with the label key of the first place, Documents.
  EXPECT_EQ(places_json(places()).substr(0, 12), "[{\"label\":\"D");
}

}  // namespace
}  // namespace vorn
