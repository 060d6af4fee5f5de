// File associations: the keys in the registry stand-in, the previous-handler rules, the answer
// cache, the user's mimeapps.list as the program edits it, and the answers as the desktop's own
// (GIO, through the shared MIME database). GIO reads the XDG folders of the process once, so
// each test runs where GIO first looks at its folders (see gio_process.h).
#include "commands/file_associations.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <set>

#include "platform/desktop_defaults.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "unit/gio_process.h"
#include "unit/support.h"

namespace vorn {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;
using testing_support::answer_text;
using testing_support::read_text;
using testing_support::run;

// Reads a registry value as text, turning a missing key or name into nullopt so tests can tell "no
// value" from an empty one. Otherwise the value's bytes are copied into the string unchanged. The
// name defaults to "", the form the tests use for a key's unnamed value.
std::optional<std::string> text_at(const platform::Registry& reg, const std::string& key, const std::string& name = "") {
  auto v = reg.query(key, name);
  if (!v) return std::nullopt;
  return std::string(v->data.begin(), v->data.end());
}

// Root reads every file: without these two capabilities this thread, and the threads it starts,
// meet file modes as any other user does. They stay permitted and come back at the end.
class FileModesHold {
 public:
  // Reads the thread's capability sets into saved_, copies them, clears only the effective bits of
  // the two capabilities in the copy, and installs the copy. The permitted set is untouched, so
  // the destructor can raise the bits again. If either call fails it throws before capset has
  // changed anything, so no destructor is needed.
  FileModesHold() {
    if (syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // CAP_TO_INDEX picks which of the two data words holds the capability and CAP_TO_MASK its bit
    // in that word, so the loop works whichever word each one falls in.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) lowered[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    if (syscall(SYS_capset, &header_, lowered) != 0) throw std::runtime_error("capset");
  }
  // Installs the exact sets read in the constructor; the result is not checked.
  ~FileModesHold() { syscall(SYS_capset, &header_, saved_); }
  // Copying is deleted so one object alone restores the sets, at the end of the scope that lowered
  // them; a copy would restore them a second time, whenever it died.
  FileModesHold(const FileModesHold&) = delete;
  FileModesHold& operator=(const FileModesHold&) = delete;

 private:
  // Version 3 of the header carries two data structs, hence the arrays of two; pid 0 names the
  // calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

// Members are built in declaration order: dir first, then the two EnvVars whose paths come from
// dir, so dir must stay declared above them. st is destroyed before reg, so the registry pointer
// it holds never outlives the registry.
class Associations : public ::testing::Test {
 protected:
  // The registry lives in this test's own folder; st.files.registry borrows the raw pointer, which
  // stays valid because reg lives as long as the fixture.
  void SetUp() override {
    reg = std::make_unique<platform::Registry>(dir.path("registry.json"));
    st.files.registry = reg.get();
  }
  // Runs assoc_write with the ticked names and the full list, and returns the names the command
  // reports as taken. A reply that is not JSON fails the expectation, printing the error text, but
  // its value is still returned.
  fw::Json write(fw::Json want, fw::Json all) {
    fw::Reply r = run("assoc_write", {{"want", want}, {"all", all}}, st);
    EXPECT_EQ(r.kind, fw::Reply::Kind::json) << answer_text(r);
    return r.value;
  }
  // Does not check the reply kind; a failed call returns whatever value the reply holds.
  fw::Json read(fw::Json exts) { return run("assoc_read", {{"exts", exts}}, st).value; }

  TempDir dir;
  // The desktop's side goes to this test's own folders, never the user's.
  EnvVar config{"XDG_CONFIG_HOME", dir.path("config")};
  // With both variables pointing into dir, the desktop's files are read and written under config/
  // and data/ of this test.
  EnvVar data{"XDG_DATA_HOME", dir.path("data")};
  std::unique_ptr<platform::Registry> reg;
  HostState st;
};

TEST_F(Associations, TakingWritesTheKeysAndAnswersSorted) {
  // Returns at once when ran_in_own_process() is true; the same guard opens every GIO-dependent
  // test below.
  if (testing_support::ran_in_own_process()) return;
  reg->set("Software\\Classes\\.md", "", platform::RegValue::text("markdownfile"));
  // Only names in `all` are considered: {txt, md, csv, zip} against {txt, md, csv} leaves txt, md
  // and csv. zip is dropped, and the answer comes back sorted as csv, md, txt.
  EXPECT_EQ(write({"txt", "md", "csv", "zip"}, {"txt", "md", "csv"}), fw::Json({"csv", "md", "txt"}));

  const std::string exe = platform::executable_path();
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\.md"), "Vorn.md");
  // The OpenWithProgids entry exists with an empty value: text_at gives "" here, not nullopt.
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\.md\\OpenWithProgids", "Vorn.md"), "");
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\Vorn.md"), "Vorn document");
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\Vorn.md", "VornPreviousHandler"), "markdownfile");
  // Both the program path and %1 are quoted, so paths with spaces survive.
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\Vorn.md\\shell\\open\\command"), "\"" + exe + "\" \"%1\"");
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\Vorn.md\\DefaultIcon"), "\"" + exe + "\",0");
  // No default before: nothing kept. Not in `all`: not written.
  EXPECT_FALSE(text_at(*reg, "Software\\Classes\\Vorn.txt", "VornPreviousHandler"));
  EXPECT_FALSE(reg->key_exists("Software\\Classes\\.zip"));

  // A second write keeps what was kept, and keeps no handler of ours.
  reg->set("Software\\Classes\\.txt", "", platform::RegValue::text("Vorn.txt"));
  // .txt now names the program's own handler. This second write must not record that as the
  // previous handler, or a release would give .txt back to the program itself.
  write({"md", "txt"}, {"md", "txt"});
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\Vorn.md", "VornPreviousHandler"), "markdownfile");
  EXPECT_FALSE(text_at(*reg, "Software\\Classes\\Vorn.txt", "VornPreviousHandler"));
}

// On release, a type whose default is still the program's gets its recorded previous handler back.
// A type with none recorded loses its default. A type another program took since keeps that
// program's default.
TEST_F(Associations, ReleasingGivesBackWhatWasThere) {
  if (testing_support::ran_in_own_process()) return;
  reg->set("Software\\Classes\\.md", "", platform::RegValue::text("markdownfile"));
  reg->set("Software\\Classes\\.log", "", platform::RegValue::text("logfile"));
  write({"md", "txt", "log"}, {"md", "txt", "log"});
  // Another program takes .log over meanwhile.
  reg->set("Software\\Classes\\.log", "", platform::RegValue::text("OtherApp.log"));

  // An empty `want` with the same `all` releases all three names; nothing is reported taken.
  EXPECT_EQ(write(fw::Json::array(), {"md", "txt", "log"}), fw::Json::array());
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\.md"), "markdownfile");
  EXPECT_FALSE(reg->query("Software\\Classes\\.txt", ""));  // none was kept: the default goes
  EXPECT_EQ(text_at(*reg, "Software\\Classes\\.log"), "OtherApp.log");
  for (const char* e : {"md", "txt", "log"}) {
    EXPECT_FALSE(reg->key_exists(std::string("Software\\Classes\\Vorn.") + e)) << e;
    EXPECT_FALSE(reg->query(std::string("Software\\Classes\\.") + e + "\\OpenWithProgids", std::string("Vorn.") + e));
  }
}

// The answer to assoc_read is cached per exact `exts` list, and any assoc_write drops the cache.
TEST_F(Associations, ReadsAreCachedUntilTheNextWrite) {
  if (testing_support::ran_in_own_process()) return;
  write({"txt"}, {"txt", "png"});
  // png is in `all` but was not ticked, so only txt is the program's.
  EXPECT_EQ(read({"png", "txt"}), fw::Json({"txt"}));
  // Another program makes the program the default for PNG pictures meanwhile.
  platform::change_default_applications([&] {
    // The line is appended to the list the earlier write produced. Only a fresh read can see that
    // png now opens with the program.
    dir.write("config/mimeapps.list", testing_support::read_text(dir.path("config/mimeapps.list")) +
                                          "image/png=com.brevak.vornviewer.desktop;\n");
    return true;
  });
  EXPECT_EQ(read({"png", "txt"}), fw::Json({"txt"}));         // the same list: the cache
  // The same names in another order miss the cache and show the desktop's current state, now
  // including png.
  EXPECT_EQ(read({"txt", "png"}), fw::Json({"png", "txt"}));  // another order is another list
  write({"txt"}, {"txt"});
  // The write of txt alone drops the cache, so the png line appended earlier is seen even for the
  // first order.
  EXPECT_EQ(read({"png", "txt"}), fw::Json({"png", "txt"}));
}

// Types derived from plain text (Markdown, logs, CSV, XML) have no default of their own here, so
// the desktop opens them with plain text's: taking plain text takes none of them, and a tick
// taken off one of them stays off.
TEST_F(Associations, ATypeIsTakenAloneNotThroughItsParent) {
  if (testing_support::ran_in_own_process()) return;
  const fw::Json all = {"txt", "md", "markdown", "log", "csv", "xml"};
  // Taking txt writes a default for text/plain alone. md, markdown, log, csv and xml are not
  // reported, even though the desktop would open them with plain text's default.
  EXPECT_EQ(write({"txt"}, all), fw::Json({"txt"}));
  EXPECT_EQ(read(all), fw::Json({"txt"}));
  EXPECT_EQ(write({"txt", "csv"}, all), fw::Json({"csv", "txt"}));
  // csv was taken by the previous write; unticking it gives it back without touching txt.
  EXPECT_EQ(write({"txt"}, all), fw::Json({"txt"}));
  EXPECT_EQ(write(fw::Json::array(), all), fw::Json::array());
}

// The answer is what the desktop opens, whatever the registry stand-in says.
TEST_F(Associations, TheAnswerIsTheDesktopsDefault) {
  if (testing_support::ran_in_own_process()) return;
  // Another installed entry claiming text/markdown, so the cases can name a real application
  // besides the program.
  dir.write("data/applications/other.desktop",
            "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\nMimeType=text/markdown;\n");
  // Taking csv installs the program's desktop entry, so lines naming it refer to an installed
  // application.
  write({"csv"}, {"csv"});  // the program's entry is installed
  const std::string us = "text/markdown=com.brevak.vornviewer.desktop;\n";
  const std::string other = "text/markdown=other.desktop;\n";
  struct Case {
    const char* what;
    std::string list;
    fw::Json answer;
  };
  // Each case replaces mimeapps.list whole. Per the expected answers, the later of two lines for a
  // type wins, a list with an unreadable line counts as none, and an alias of the type counts
  // while its parent type does not.
  const Case cases[] = {
      {"ours", "[Default Applications]\n" + us, {"markdown", "md"}},
      {"another program's", "[Default Applications]\n" + other, fw::Json::array()},
      {"two lines, ours the later", "[Default Applications]\n" + other + us, {"markdown", "md"}},
      {"two lines, ours the earlier", "[Default Applications]\n" + us + other, fw::Json::array()},
      {"ours in a list the desktop cannot read", "[Default Applications]\n" + us + "a line without its sign\n",
       fw::Json::array()},
      {"ours in another section", "[Added Associations]\n" + other + "[Default Applications]\n" + us,
       {"markdown", "md"}},
      {"ours under the type's alias", "[Default Applications]\ntext/x-markdown=com.brevak.vornviewer.desktop;\n",
       {"markdown", "md"}},
      {"ours for the parent type only", "[Default Applications]\ntext/plain=com.brevak.vornviewer.desktop;\n",
       fw::Json::array()},
  };
  for (const Case& c : cases) {
    platform::change_default_applications([&] {
      dir.write("config/mimeapps.list", c.list);
      return true;
    });
    // The cache is dropped by hand because no write happens between cases; otherwise every case
    // would get the first case's answer.
    st.files.associations.last.reset();
    // md and markdown share one type, so both names come back or neither, sorted as markdown, md.
    EXPECT_EQ(read({"md", "markdown"}), c.answer) << c.what;
  }
  // An extension the shared MIME database knows no type for never opens with the program.
  reg->set("Software\\Classes\\.vorn-no-type", "", platform::RegValue::text("Vorn.vorn-no-type"));
  // The registry names the program for this extension, but with no MIME type the desktop cannot
  // open it with the program, so it is not reported.
  EXPECT_EQ(read({"vorn-no-type"}), fw::Json::array());
}

// A mimeapps.list that is there but cannot be read, by the program or by the desktop, is never
// taken for an empty one: it is not written over or into, and no type is taken.
TEST_F(Associations, AListThatCannotBeReadIsNeverWrittenOver) {
  if (testing_support::ran_in_own_process()) return;
  const std::string theirs = "[Default Applications]\ntext/markdown=other.desktop;\n";
  struct Case {
    const char* what;
    std::string list;
    mode_t mode;
  };
  const Case cases[] = {
      {"larger than the program reads", theirs + "# " + std::string(4 << 20, 'x') + "\n", 0644},
      {"not the program's to read", theirs, 0},
      {"with a line the desktop cannot read", theirs + "a line without its sign\n", 0644},
  };
  // Full path of the list, used for stat and chmod around each write.
  const std::string list = dir.path("config/mimeapps.list");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("config/mimeapps.list", c.list);
    // The second case takes the mode to 0; the others keep 0644.
    ASSERT_EQ(chmod(list.c_str(), c.mode), 0);
    struct stat before {}, after {};
    ASSERT_EQ(stat(list.c_str(), &before), 0);
    {
      // Lowers the file-access capabilities only around the write, so a mode-0 file is unreadable
      // even when the tests run as root. The later chmod and read_text run with them raised again.
      FileModesHold modes;
      EXPECT_EQ(write({"md"}, {"md"}), fw::Json::array());
    }
    ASSERT_EQ(stat(list.c_str(), &after), 0);
    // An unchanged inode shows the file was not swapped for a new one; an unchanged mode shows it
    // was not chmodded either.
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Restores read access so the mode-0 case can be read back and compared.
    ASSERT_EQ(chmod(list.c_str(), 0644), 0);
    // Compared with == under EXPECT_TRUE, so a mismatch does not print the whole text, which is
    // over four million characters in the first case (4 << 20 is 4,194,304).
    EXPECT_TRUE(read_text(list) == c.list) << "written over";
    // No type was taken, so the program's desktop entry is not installed either.
    EXPECT_FALSE(testing_support::exists(dir.path("data/applications/com.brevak.vornviewer.desktop")));
  }
}

TEST_F(Associations, ArgumentsAreArraysOfText) {
  if (testing_support::ran_in_own_process()) return;
  // `exts` must be an array; a bare string fails argument checking before the command runs.
  EXPECT_EQ(answer_text(run("assoc_read", {{"exts", "txt"}}, st)),
            "error: invalid args `exts` for command `assoc_read`: invalid type: string \"txt\", expected a sequence");
  // Every element of `want` must be text; the integer 3 is rejected even though "txt" before it is
  // valid.
  EXPECT_EQ(answer_text(run("assoc_write", {{"want", {"txt", 3}}, {"all", {"txt"}}}, st)),
            "error: invalid args `want` for command `assoc_write`: invalid type: integer `3`, expected a string");
}

TEST_F(Associations, TheDesktopDefaultFollowsAndComesBack) {
  if (testing_support::ran_in_own_process()) return;
  const std::string before = "[Default Applications]\ntext/markdown=other.desktop;\n";
  const std::string list = dir.write("config/mimeapps.list", before);
  // md and markdown share text/markdown, so ticking both takes that one type. txt is unticked and
  // not taken.
  EXPECT_EQ(write({"md", "markdown"}, {"md", "markdown", "txt"}), fw::Json({"markdown", "md"}));
  // The other program's line is not deleted: it is turned into a comment with the program's
  // marker, and the program's line is appended after it so the desktop reads that one.
  EXPECT_EQ(read_text(list),
            "[Default Applications]\n# kept by Vorn Viewer: text/markdown=other.desktop;\n"
            "text/markdown=com.brevak.vornviewer.desktop;\n");
  std::string entry = read_text(dir.path("data/applications/com.brevak.vornviewer.desktop"));
  EXPECT_NE(entry.find("MimeType=text/markdown;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + platform::executable_path() + "\" %f\n"), std::string::npos) << entry;

  // The names of one type go together: taking the tick off either gives the type back (the
  // other name still sent), and ticking either takes it.
  const fw::Json all = {"md", "markdown", "txt"};
  // Each pass starts with the type taken, unticks one of its two names, then ticks that name
  // again.
  for (const char* still_sent : {"md", "markdown"}) {
    SCOPED_TRACE(still_sent);
    EXPECT_EQ(write({still_sent}, all), fw::Json::array());
    // Releasing turns the marked comment back into the original line and removes the program's
    // line, giving the file back byte for byte.
    EXPECT_EQ(read_text(list), before);
    EXPECT_FALSE(testing_support::exists(dir.path("data/applications/com.brevak.vornviewer.desktop")));
    for (const char* e : {"md", "markdown"})
      EXPECT_FALSE(reg->key_exists(std::string("Software\\Classes\\Vorn.") + e)) << e;
    // Nothing is the program's now, so ticking a single name takes the whole type, and both names
    // are reported.
    EXPECT_EQ(write({still_sent}, all), fw::Json({"markdown", "md"}));
    EXPECT_EQ(text_at(*reg, "Software\\Classes\\.markdown"), "Vorn.markdown");
  }
  EXPECT_EQ(write(fw::Json::array(), all), fw::Json::array());
  EXPECT_EQ(read_text(list), before);
  EXPECT_FALSE(testing_support::exists(dir.path("data/applications/com.brevak.vornviewer.desktop")));
}

// What each write asks of a type with more than one name, by what the desktop does now.
TEST(WantedByType, TheNamesOfOneTypeGoTogether) {
  // Gives md/markdown, mp4/m4v and the three ogg names one type each. Names absent here, like
  // "no-type", get nullopt from type_of below.
  const std::map<std::string, std::string> types = {
      {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"},
      {"ogg", "audio/ogg"},    {"oga", "audio/ogg"},          {"opus", "audio/ogg"}, {"txt", "text/plain"}};
  auto type_of = [&](const std::string& e) -> std::optional<std::string> {
    auto it = types.find(e);
    return it == types.end() ? std::nullopt : std::optional(it->second);
  };
  const std::vector<std::string> all = {"txt", "md", "markdown", "mp4", "m4v", "ogg", "oga", "opus", "no-type"};
  struct Case {
    const char* what;
    std::set<std::string> ours;
    std::vector<std::string> want;
    std::set<std::string> taken;
  };
  // Traced: in "one tick of three taken off", audio/ogg is the program's and oga is unticked, so
  // the whole type goes back and nothing is taken. In "nothing ours, one name ticked", m4v alone
  // takes video/mp4 under both its names.
  const Case cases[] = {
      {"nothing ours, one name ticked: the type", {}, {"m4v"}, {"mp4", "m4v"}},
      {"nothing ours, a name of three ticked", {}, {"opus"}, {"ogg", "oga", "opus"}},
      {"ours, one tick of two taken off", {"text/markdown"}, {"markdown"}, {}},
      {"ours, the other tick taken off", {"text/markdown"}, {"md"}, {}},
      {"ours, one tick of three taken off", {"audio/ogg"}, {"ogg", "opus"}, {}},
      {"ours, every name still ticked", {"audio/ogg", "video/mp4"}, {"ogg", "oga", "opus", "mp4", "m4v"},
       {"ogg", "oga", "opus", "mp4", "m4v"}},
      {"one type given back while another is taken", {"text/markdown"}, {"md", "mp4"}, {"mp4", "m4v"}},
      {"a name of one type alone goes as ticked", {"text/plain"}, {"txt", "no-type"}, {"txt", "no-type"}},
      {"nothing ticked", {"text/plain", "video/mp4"}, {}, {}},
  };
  for (const Case& c : cases) {
    auto ours_now = [&](const std::string& type) { return c.ours.count(type) > 0; };
    auto got = wanted_by_type(c.want, all, type_of, ours_now);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.taken) << c.what;
    // The set comparison would hide a name listed twice; comparing sizes catches it.
    EXPECT_EQ(got.size(), c.taken.size()) << c.what << ": a name twice";
  }
}

// The default comes back from the line kept in mimeapps.list even when the registry's copy is
// gone (a store that had to be put aside begins empty).
TEST_F(Associations, AStoreKeptAsideLosesNoDefault) {
  if (testing_support::ran_in_own_process()) return;
  // Two lines for one type, the later with spaces around the sign, so giving back must restore the
  // kept line exactly as written.
  const std::string before = "[Default Applications]\ntext/markdown=one.desktop\ntext/markdown = two.desktop\n";
  const std::string list = dir.write("config/mimeapps.list", before);
  write({"md"}, {"md"});
  // Overwrites the registry file with text that is not a valid store; the next write has to set it
  // aside and begin with an empty one.
  dir.write("registry.json", "{ not a store");
  // The registry's record of the previous default is gone, yet the release still restores the list
  // from the comment line kept in it.
  EXPECT_EQ(write(fw::Json::array(), {"md"}), fw::Json::array());
  EXPECT_EQ(read_text(list), before);
  // The unreadable store is kept next to the original under a numbered name rather than deleted.
  EXPECT_TRUE(testing_support::exists(dir.path("registry.json.damaged-1")));
}

// Each case feeds edit_mimeapps the file text, the program's entry name, a take (true) or release
// (false) per type, and the registry's copy of kept defaults. It then checks the new text and the
// kept defaults to store.
TEST(MimeappsEdit, KeepsEveryLineThatIsNotOurs) {
  const std::string us = "vorn.desktop";
  struct Case {
    const char* name;
    std::string before;
    std::map<std::string, bool> wanted;
    KeptDefaults kept;
    std::string after;
    KeptDefaults kept_after;
  };
  const Case cases[] = {
      {"an empty file", "", {{"text/plain", true}}, {}, "[Default Applications]\ntext/plain=vorn.desktop;\n",
       {{"text/plain", ""}}},
      {"other programs' defaults",
       "[Default Applications]\nimage/png=eog.desktop\ntext/plain=gedit.desktop;kate.desktop;\n",
       {{"text/plain", true}},
       {},
       "[Default Applications]\nimage/png=eog.desktop\n# kept by Vorn Viewer: text/plain=gedit.desktop;kate.desktop;\n"
       "text/plain=vorn.desktop;\n",
       {{"text/plain", "gedit.desktop;kate.desktop;"}}},
      {"comments and unknown sections",
       "# mine\n[Added Associations]\ntext/plain=vorn.desktop;\n\n[X-Other]\nkey = value\n",
       {{"text/plain", true}},
       {},
       "# mine\n[Added Associations]\ntext/plain=vorn.desktop;\n\n[X-Other]\nkey = value\n\n[Default Applications]\n"
       "text/plain=vorn.desktop;\n",
       {{"text/plain", ""}}},
      {"a new type after the section's last setting",
       "[Default Applications]\nimage/png=eog.desktop\n\n[Removed Associations]\nx/y=z.desktop\n",
       {{"text/plain", true}},
       {},
       "[Default Applications]\nimage/png=eog.desktop\ntext/plain=vorn.desktop;\n\n[Removed Associations]\nx/y=z.desktop\n",
       {{"text/plain", ""}}},
      {"our earlier entry is kept as it was",
       "[Default Applications]\ntext/plain = vorn.desktop;\n",
       {{"text/plain", true}},
       {{"text/plain", "gedit.desktop"}},
       "[Default Applications]\ntext/plain = vorn.desktop;\n",
       {{"text/plain", "gedit.desktop"}}},
      {"two lines: the later is the one the desktop reads, and the one taken",
       "[Default Applications]\ntext/plain=a.desktop\ntext/plain=b.desktop\n",
       {{"text/plain", true}},
       {},
       "[Default Applications]\ntext/plain=a.desktop\n# kept by Vorn Viewer: text/plain=b.desktop\ntext/plain=vorn.desktop;\n",
       {{"text/plain", "b.desktop"}}},
      {"line ends of the line taken",
       "[Default Applications]\r\ntext/plain=gedit.desktop\r\n",
       {{"text/plain", true}},
       {},
       "[Default Applications]\r\n# kept by Vorn Viewer: text/plain=gedit.desktop\r\ntext/plain=vorn.desktop;\r\n",
       {{"text/plain", "gedit.desktop"}}},
      {"release gives the kept line back word for word",
       "[Default Applications]\n# kept by Vorn Viewer: text/plain = gedit.desktop\ntext/plain=vorn.desktop;\nimage/png=eog.desktop\n",
       {{"text/plain", false}},
       {{"text/plain", "kate.desktop"}},
       "[Default Applications]\ntext/plain = gedit.desktop\nimage/png=eog.desktop\n",
       {}},
      {"release without the kept line takes the registry's copy",
       "[Default Applications]\ntext/plain=vorn.desktop;\nimage/png=eog.desktop\n",
       {{"text/plain", false}},
       {{"text/plain", "gedit.desktop;"}},
       "[Default Applications]\ntext/plain=gedit.desktop;\nimage/png=eog.desktop\n",
       {}},
      {"release with nothing kept removes our line",
       "[Default Applications]\ntext/plain=vorn.desktop;\n# end",
       {{"text/plain", false}},
       {{"text/plain", ""}},
       "[Default Applications]\n# end",
       {}},
      {"release leaves a line that only names us",
       "[Default Applications]\ntext/plain=vorn.desktop\n",
       {{"text/plain", false}},
       {},
       "[Default Applications]\ntext/plain=vorn.desktop\n",
       {}},
      {"a type another program took since stays its",
       "[Default Applications]\n# kept by Vorn Viewer: text/plain=kate.desktop\ntext/plain=gedit.desktop;vorn.desktop;\n",
       {{"text/plain", false}},
       {{"text/plain", "kate.desktop"}},
       "[Default Applications]\ntext/plain=gedit.desktop;vorn.desktop;\n",
       {}},
      {"a line added after ours stays the one the desktop reads",
       "[Default Applications]\n# kept by Vorn Viewer: text/plain=a.desktop\ntext/plain=vorn.desktop;\ntext/plain=c.desktop\n",
       {{"text/plain", false}},
       {{"text/plain", "a.desktop"}},
       "[Default Applications]\ntext/plain=a.desktop\ntext/plain=c.desktop\n",
       {}},
      {"a type never ours is left alone",
       "[Default Applications]\r\ntext/plain=gedit.desktop\r\n",
       {{"text/plain", false}},
       {},
       "[Default Applications]\r\ntext/plain=gedit.desktop\r\n",
       {}},
  };
  for (const Case& c : cases) {
    // edit_mimeapps works on text only and touches no files, so these cases need neither GIO nor
    // the temporary folders.
    MimeappsEdit e = edit_mimeapps(c.before, us, c.wanted, c.kept);
    EXPECT_EQ(e.text, c.after) << c.name;
    EXPECT_EQ(e.kept, c.kept_after) << c.name;
  }
}

// Taking and then giving back leaves the user's file exactly as it was, with the registry's copy
// of what was kept or without it.
TEST(MimeappsEdit, TakeAndReleaseGiveBackTheFileWordForWord) {
  // The files cover repeated lines with spaces, CRLF line ends, a missing final newline, two
  // Default Applications sections, and the type present only in another section.
  const char* files[] = {
      "[Default Applications]\ntext/plain=gedit.desktop;\n",
      "[Default Applications]\ntext/plain=a.desktop\nimage/png=eog.desktop\ntext/plain = b.desktop;c.desktop\n",
      "# mine\n[Default Applications]\r\ntext/plain=a.desktop\r\n\n[Default Applications]\ntext/plain=b.desktop",
      "[Default Applications]\nimage/png=eog.desktop\n[Added Associations]\ntext/plain=a.desktop;\n",
  };
  for (const char* before : files) {
    // Takes text/plain with nothing kept beforehand; every input must change.
    MimeappsEdit taken = edit_mimeapps(before, "vorn.desktop", {{"text/plain", true}}, {});
    EXPECT_NE(taken.text, before);
    // The release runs twice: once with the defaults the take returned and once with none, as
    // after a lost registry. The comment line kept in the text alone must be enough.
    for (const KeptDefaults& kept : {taken.kept, KeptDefaults{}}) {
      MimeappsEdit given_back = edit_mimeapps(taken.text, "vorn.desktop", {{"text/plain", false}}, kept);
      EXPECT_EQ(given_back.text, before) << before << (kept.empty() ? " (registry's copy lost)" : "");
      EXPECT_TRUE(given_back.kept.empty());
    }
  }
}

TEST(DesktopEntry, ExecQuotesThePathTheDesktopWay) {
  struct Case {
    std::string exe;
    std::string exec;
  };
  // Traced for a"b: the quote gets one backslash inside the quoted argument, and the entry's
  // string escaping doubles that backslash, giving two before the quote. A lone backslash becomes
  // four, and % becomes %%.
  const Case cases[] = {
      {"/usr/bin/vorn-viewer", "Exec=\"/usr/bin/vorn-viewer\" %f\n"},
      {"/opt/my apps/vorn", "Exec=\"/opt/my apps/vorn\" %f\n"},
      {"/opt/a\"b$c`d", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\" %f\n"},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" %f\n"},
      {"/opt/100%/vorn", "Exec=\"/opt/100%%/vorn\" %f\n"},
  };
  for (const Case& c : cases) {
    // The types are listed in the order given, each followed by ';'.
    std::string text = desktop_entry_text(c.exe, {"text/plain", "text/markdown"});
    EXPECT_NE(text.find(c.exec), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=text/plain;text/markdown;\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn
