// Saving copies: the names the native dialog suggests, the name and folder rules of saving into
// a listed folder, the staged copy, and putting a copy in place without losing the old file.
#include "commands/saving_copies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/scratch_files.h"
#include "framework/json_text.h"
#include "unit/support.h"

namespace vorn {
namespace {

using namespace testing_support;

TEST(CopyNames, CleanNameAndExtension) {
  struct Case {
    std::optional<std::string> header;
    std::string name;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {std::nullopt, "copy", std::nullopt},
      {"a/b\\c\x01.txt", "c.txt", "txt"},
      {"report.pdf", "report.pdf", "pdf"},
      {"dir/", "", std::nullopt},
      {"\x1f" "tab\x7f" "\xc2\x85" "x\xc2\x9f.md", "tabx.md", "md"},  // C0, DEL and C1 controls
      {"film.123456789", "film.123456789", std::nullopt},          // 9 bytes after the dot
      {"film.12345678", "film.12345678", "12345678"},
      {"caf\xc3\xa9.\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", "caf\xc3\xa9.\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"},
      {"five\xc3\xbc.\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", "five\xc3\xbc.\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", std::nullopt},
      {"trailing.", "trailing.", std::nullopt},
      {"noext", "noext", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string name = clean_copy_name(c.header);
    EXPECT_EQ(name, c.name) << c.header.value_or("(none)");
    EXPECT_EQ(copy_extension(name), c.ext) << name;
  }
}

class SavingCopies : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    std::filesystem::create_directories(path("listed"));
    std::filesystem::create_directories(path("unlisted"));
    st.files.browsed.folders.insert(*platform::canonical_path(path("listed")));
    st.files.saving.dialog = [this](const fw::SaveDialogOptions& o, SaveCopies::Answer answer) {
      EXPECT_EQ(o.owner, "main");  // the window that asked
      EXPECT_EQ(o.title, "Save a copy");
      asked.push_back(o.name);
      for (const auto& f : o.filters) asked.push_back("filter " + f.name + " *." + f.extensions.at(0));
      opens_in = o.folder;
      answer(choose);
    };
  }
  std::string stage(const std::string& bytes) {
    return answer_text(run_call("copy_piece", raw_call(bytes, {{"x-vorn-first", "1"}}), st));
  }
  std::string save_in(std::string_view body, fw::Headers headers) {
    return answer_text(run_call("save_copy_in", raw_call(body, std::move(headers)), st));
  }

  std::vector<std::string> asked;
  std::string opens_in;
  std::optional<std::string> choose;
};

fw::Json failed(const std::string& reason) { return {{"ok", false}, {"reason", reason}}; }
fw::Json saved(const std::string& path) { return {{"ok", true}, {"saved", path}}; }

TEST_F(SavingCopies, SaveCopyInRules) {
  const std::string folder = path("listed");
  write_text(path("listed/taken.txt"), "old");
  std::filesystem::create_directories(path("listed/a folder"));
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::optional<std::string> replace;
    fw::Json answer;
  };
  const std::string a240(240, 'a'), a241(241, 'a');
  const Case cases[] = {
      {"ends with a dot.", folder, {}, failed("name")},
      {"ends with a space ", folder, {}, failed("name")},
      {"   ", folder, {}, failed("name")},
      {"%E3%80%80", folder, {}, failed("name")},  // an ideographic space only
      {"", folder, {}, failed("name")},
      {a241, folder, {}, failed("name")},
      {"a:b", folder, {}, failed("name")},
      {"a%2Fb", folder, {}, failed("name")},
      {"a%5Cb", folder, {}, failed("name")},
      {"a*b", folder, {}, failed("name")},
      {"a%3Fb", folder, {}, failed("name")},
      {"a%22b", folder, {}, failed("name")},
      {"a%3Cb", folder, {}, failed("name")},
      {"a%3Eb", folder, {}, failed("name")},
      {"a%7Cb", folder, {}, failed("name")},
      {"a%01b", folder, {}, failed("name")},
      {"a%C2%85b", folder, {}, failed("name")},       // a C1 control character
      {"%C3%A9t%C3%A9", std::nullopt, {}, failed("folder")},
      {"bad:", path("unlisted"), {}, failed("name")},  // the name is looked at first
      {"good.txt", path("unlisted"), {}, failed("folder")},
      {"good.txt", path("missing"), {}, failed("folder")},
      {"taken.txt", folder, {}, failed("exists")},
      {"taken.txt", folder, "0", failed("exists")},
      {"a folder", folder, "0", failed("exists")},
      {"a folder", folder, "1", failed("Is a directory (os error 21)")},
      {a240, folder, {}, saved(folder + "/" + a240)},
      {" leading space", folder, {}, saved(folder + "/ leading space")},  // used untrimmed
      {"%C3%A9t%C3%A9", folder + "/", {}, saved(folder + "/\xc3\xa9t\xc3\xa9")},
      {"taken.txt", folder, "%31", saved(folder + "/taken.txt")},  // "%31" decodes to "1"
  };
  for (const auto& c : cases) {
    fw::Headers headers{{"x-vorn-name", c.name}};
    if (c.folder) headers.emplace_back("x-vorn-folder", *c.folder);
    if (c.replace) headers.emplace_back("x-vorn-replace", *c.replace);
    EXPECT_EQ(save_in("new", headers), c.answer.dump()) << c.name;
  }
  EXPECT_EQ(read_text(path("listed/taken.txt")), "new");
  EXPECT_EQ(read_text(path("listed/" + a240)), "new");
  // Only the files the cases saved are there: no leftovers of writing beside the target.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(path("listed"))) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);

  fw::Call json = json_call(fw::Json::object());
  EXPECT_EQ(answer_text(run_call("save_copy_in", std::move(json), st)), "error: no copy to save");
}

TEST_F(SavingCopies, StagedCopyStaysUntilItIsPut) {
  const std::string folder = path("listed");
  write_text(path("listed/big.bin"), "old");
  ASSERT_EQ(stage("piece one,"), "null");
  ASSERT_EQ(answer_text(run_call("copy_piece", raw_call(" piece two"), st)), "null");
  EXPECT_EQ(read_text(staged_copy_path("main")), "piece one, piece two");

  fw::Headers headers{{"x-vorn-name", "big.bin"}, {"x-vorn-folder", folder}, {"x-vorn-staged", "1"}};
  EXPECT_EQ(save_in("", headers), failed("exists").dump());
  EXPECT_TRUE(exists(staged_copy_path("main")));
  headers.emplace_back("x-vorn-replace", "1");
  EXPECT_EQ(save_in("ignored body", headers), saved(folder + "/big.bin").dump());
  EXPECT_EQ(read_text(path("listed/big.bin")), "piece one, piece two");
  EXPECT_FALSE(exists(staged_copy_path("main")));
  // With nothing staged, the answer is the missing file's error.
  EXPECT_EQ(save_in("", headers), failed("No such file or directory (os error 2)").dump());

  // A new first piece starts afresh; discarding removes the staged copy (and may repeat).
  ASSERT_EQ(stage("abandoned"), "null");
  ASSERT_EQ(stage("fresh"), "null");
  EXPECT_EQ(read_text(staged_copy_path("main")), "fresh");
  EXPECT_EQ(answer_text(run_call("copy_discard", json_call(fw::Json::object()), st)), "null");
  EXPECT_FALSE(exists(staged_copy_path("main")));
  EXPECT_EQ(answer_text(run_call("copy_discard", json_call(fw::Json::object()), st)), "null");
  EXPECT_EQ(answer_text(run_call("copy_piece", json_call(fw::Json::object()), st)), "error: no piece");
}

// Something is planted at the copy's name at the last moment, after every check and before
// the copy takes its name: the copy lands in the listed folder or not at all, and the file
// outside is never written.
TEST_F(SavingCopies, SaveCopyInNeverWritesOutsideTheListedFolder) {
  const std::string folder = path("listed");
  const std::string outside = path("unlisted/outside.txt");
  const std::string dest = folder + "/copy.txt";
  struct Case {
    bool replace, staged;
    enum { link_late, link_early, file_late } planted;
    fw::Json answer;
  };
  const Case cases[] = {
      {false, false, Case::link_late, failed("exists")},
      {false, true, Case::link_late, failed("exists")},
      {false, false, Case::file_late, failed("exists")},
      {true, false, Case::link_early, saved(dest)},
      {true, true, Case::link_early, saved(dest)},
      {true, false, Case::link_late, saved(dest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.replace) + std::to_string(c.staged) + std::to_string(c.planted));
    std::filesystem::remove(dest);
    write_text(outside, "outside");
    auto plant = [&] {
      if (c.planted == Case::file_late) write_text(dest, "planted");
      else std::filesystem::create_symlink(outside, dest);
    };
    if (c.planted == Case::link_early) plant();
    st.files.hooks.before_final = c.planted == Case::link_early ? std::function<void()>() : plant;
    platform::remove_file(staged_copy_path("main"));
    if (c.staged) {
      ASSERT_EQ(stage("staged copy"), "null");
    }
    fw::Headers headers{{"x-vorn-name", "copy.txt"}, {"x-vorn-folder", folder}};
    if (c.replace) headers.emplace_back("x-vorn-replace", "1");
    if (c.staged) headers.emplace_back("x-vorn-staged", "1");
    EXPECT_EQ(save_in(c.staged ? "" : "the copy", headers), c.answer.dump());
    EXPECT_EQ(read_text(outside), "outside");
    if (c.answer["ok"] == true) {
      EXPECT_FALSE(std::filesystem::is_symlink(dest));
      EXPECT_EQ(read_text(dest), c.staged ? "staged copy" : "the copy");
    } else {
      EXPECT_EQ(c.planted == Case::file_late, std::filesystem::is_regular_file(std::filesystem::symlink_status(dest)));
      EXPECT_EQ(c.staged, exists(staged_copy_path("main"))) << "a staged copy that found the name taken stays";
    }
    std::size_t hidden = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) hidden += e.path().filename().string()[0] == '.';
    EXPECT_EQ(hidden, 0u) << "no half-written copy is left beside the name";
  }
  st.files.hooks.before_final = nullptr;

  // The folder is decided on once: swapping its path for another folder after it was opened
  // does not move the copy there.
  const std::string via = path("via");
  std::filesystem::create_symlink(folder, via);
  st.files.hooks.opened = [&] {
    std::filesystem::remove(via);
    std::filesystem::create_symlink(path("unlisted"), via);
  };
  EXPECT_EQ(save_in("swapped", {{"x-vorn-name", "swap.txt"}, {"x-vorn-folder", via}}), saved(via + "/swap.txt").dump());
  st.files.hooks.opened = nullptr;
  EXPECT_EQ(read_text(folder + "/swap.txt"), "swapped");
  EXPECT_FALSE(exists(path("unlisted/swap.txt")));
}

TEST_F(SavingCopies, NativeDialogSuggestsTheCleanName) {
  auto save = [&](fw::Headers headers, std::string body = "bytes") {
    asked.clear();
    return answer_text(run_call("save_copy", raw_call(body, std::move(headers)), st));
  };
  EXPECT_EQ(save({}), failed("cancelled").dump());
  EXPECT_EQ(asked, std::vector<std::string>{"copy"});
  EXPECT_EQ(save({{"x-vorn-name", "a%2Fb%5Cc%01.txt"}}), failed("cancelled").dump());
  EXPECT_EQ(asked, (std::vector<std::string>{"c.txt", "filter txt *.txt"}));
  save({{"x-vorn-name", "film.123456789"}});
  EXPECT_EQ(asked, std::vector<std::string>{"film.123456789"});

  // A cancelled staged save leaves the staged copy for later.
  ASSERT_EQ(stage("staged"), "null");
  EXPECT_EQ(save({{"x-vorn-staged", "1"}}, ""), failed("cancelled").dump());
  EXPECT_EQ(read_text(staged_copy_path("main")), "staged");
  choose = path("unlisted/chosen.txt");
  EXPECT_EQ(save({{"x-vorn-staged", "1"}}, ""), saved(*choose).dump());
  EXPECT_EQ(read_text(*choose), "staged");
  EXPECT_EQ(save({{"x-vorn-name", "x.txt"}}, "direct"), saved(*choose).dump());
  EXPECT_EQ(read_text(*choose), "direct");
  choose = path("no such folder/x.txt");
  EXPECT_EQ(save({}), failed("No such file or directory (os error 2)").dump());
  EXPECT_EQ(answer_text(run_call("save_copy", json_call(fw::Json::object()), st)), "error: no copy to save");
}

// A name that is not UTF-8 (Latin-1 here) is carried as its bytes both ways: into the name the
// dialog suggests and the file written, and back in the path answered.
TEST_F(SavingCopies, NamesThatAreNotUtf8AreCarriedWhole) {
  const std::string folder = path("caf\xe9 listed"), sent_folder = path("caf%E9 listed");
  std::filesystem::create_directories(folder);
  st.files.browsed.folders.insert(*platform::canonical_path(folder));
  choose = path("unlisted/na\xefve chosen.txt");
  struct Case {
    const char* command;
    fw::Headers headers;
    std::string written;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"save_copy", {{"x-vorn-name", "caf%E9-latin1.txt"}}, *choose, {"caf\xe9-latin1.txt", "filter txt *.txt"}},
      {"save_copy", {{"x-vorn-name", "d%E9j%E0.%E9t%E9"}}, *choose, {"d\xe9j\xe0.\xe9t\xe9", "filter \xe9t\xe9 *.\xe9t\xe9"}},
      {"save_copy_in", {{"x-vorn-folder", sent_folder}, {"x-vorn-name", "caf%E9-latin1.txt"}},
       folder + "/caf\xe9-latin1.txt", {}},
      {"save_copy_in", {{"x-vorn-folder", sent_folder}, {"x-vorn-name", "%FF"}}, folder + "/\xff", {}},
  };
  for (const auto& c : cases) {
    asked.clear();
    fw::Reply r = run_call(c.command, raw_call("the copy", c.headers), st);
    // Compared as values and shown as the page's JSON: the bytes are no UTF-8 text to print.
    EXPECT_TRUE(r.value == saved(c.written)) << c.command << " " << c.headers.back().second << ": "
                                             << (r.kind == fw::Reply::Kind::error ? r.error : fw::write_json(r.value));
    EXPECT_EQ(read_text(c.written), "the copy") << c.written;
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(SavingCopies, NativeDialogOpensBesideTheFileTheWindowShows) {
  write_text(path("listed/one.txt"), "1");
  write_text(path("unlisted/two.txt"), "2");
  const std::string listed = *platform::canonical_path(path("listed"));
  const std::string unlisted = *platform::canonical_path(path("unlisted"));
  auto save = [&] {
    opens_in = "unasked";
    run_call("save_copy", raw_call("bytes", {{"x-vorn-name", "a.txt"}}), st);
    return opens_in;
  };
  // Nothing shown yet: the dialog is left to open where it will.
  EXPECT_EQ(save(), "");
  // A picked file, then one opened again: the folder of the latest, as the disk names it.
  run("choose_file", {{"path", path("listed/../listed/one.txt")}, {"limit", 0}}, st);
  EXPECT_EQ(save(), listed);
  run("choose_file", {{"path", path("unlisted/two.txt")}, {"limit", 0}}, st);
  EXPECT_EQ(save(), unlisted);
  run("open_file", {{"path", path("listed/one.txt")}, {"limit", 0}}, st);
  EXPECT_EQ(save(), listed);
  // Another window's file, or one the page may not read, changes nothing for this window.
  run("choose_file", {{"path", path("unlisted/two.txt")}, {"limit", 0}}, st, "vorn-2");
  run("open_file", {{"path", path("unlisted/never-chosen.txt")}}, st);
  EXPECT_EQ(save(), listed);
}

TEST_F(SavingCopies, SavePanelAndWriteChosen) {
  auto panel = [&](fw::Json args) { return answer_text(run_call("save_panel", json_call(std::move(args)), st)); };
  auto write = [&](std::string body) { return answer_text(run_call("write_chosen", raw_call(body), st)); };
  fw::Json formats = {{{"label", "PDF"}, {"ext", "pdf"}, {"other", 1}}, {"Text", "txt"}};
  // This system offers no panel.
  EXPECT_EQ(panel({{"formats", formats}, {"name", "doc"}}), failed("cancelled").dump());
  EXPECT_EQ(write("x"), failed("cancelled").dump());

  // With a panel that chooses a path, the path is used once.
  std::vector<Format> seen;
  st.files.saving.panel = [&](const std::vector<Format>& f, const std::string&) {
    seen = f;
    return std::optional<PanelChoice>({path("unlisted/chosen.pdf"), 1});
  };
  EXPECT_EQ(panel({{"formats", formats}, {"name", "doc"}}),
            (fw::Json{{"ok", true}, {"path", path("unlisted/chosen.pdf")}, {"format", 1}}).dump());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].label + "/" + seen[1].ext, "Text/txt");
  EXPECT_EQ(write("chosen bytes"), saved(path("unlisted/chosen.pdf")).dump());
  EXPECT_EQ(read_text(path("unlisted/chosen.pdf")), "chosen bytes");
  EXPECT_EQ(write("again"), failed("cancelled").dump());

  const std::string prefix = "error: invalid args `formats` for command `save_panel`: ";
  struct Case {
    fw::Json formats;
    std::string detail;
  };
  const Case cases[] = {
      {{{{"label", "PDF"}}}, "missing field `ext`"},
      {{{{"ext", "pdf"}}}, "missing field `label`"},
      {{{"PDF"}}, "invalid length 1, expected struct Format with 2 elements"},
      {{3}, "invalid type: integer `3`, expected struct Format"},
      {{{{"label", "PDF"}, {"ext", 7}}}, "invalid type: integer `7`, expected a string"},
      {"pdf", "invalid type: string \"pdf\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(panel({{"formats", c.formats}, {"name", "doc"}}), prefix + c.detail);
  EXPECT_EQ(panel({{"formats", fw::Json::array()}}),
            "error: invalid args `name` for command `save_panel`: command save_panel missing required key name");
}

TEST_F(SavingCopies, PutCopyKeepsTheOldFileWhenTheWriteFails) {
  // A write that stops half way (here: the file-size limit) must leave the old file whole.
  const std::string dest = path("listed/kept.txt");
  write_text(dest, "the old file");
  ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
  const auto copy = platform::Bytes::copy_of(std::string(1 << 20, 'n'));
  platform::SysError err;
  bool ok;
  {
    FileSizeLimit full(4096);
    ok = put_copy(copy, std::nullopt, dest, &err);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.text(), "File too large (os error 27)");
  EXPECT_EQ(read_text(dest), "the old file");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path("listed"))) ++entries;
  EXPECT_EQ(entries, 1u);

  // A write that succeeds replaces it, keeping its permissions; through a link the linked
  // file is replaced and the link stays.
  ASSERT_TRUE(put_copy(platform::Bytes::copy_of("new"), std::nullopt, dest, &err)) << err.text();
  EXPECT_EQ(read_text(dest), "new");
  struct stat st_dest {};
  ASSERT_EQ(stat(dest.c_str(), &st_dest), 0);
  EXPECT_EQ(st_dest.st_mode & 0777, 0640u);
  ASSERT_EQ(symlink(dest.c_str(), path("unlisted/link.txt").c_str()), 0);
  ASSERT_TRUE(put_copy(platform::Bytes::copy_of("through"), std::nullopt, path("unlisted/link.txt"), &err));
  EXPECT_TRUE(std::filesystem::is_symlink(path("unlisted/link.txt")));
  EXPECT_EQ(read_text(dest), "through");
}

TEST_F(SavingCopies, StagedCopyCrossesFileSystems) {
  // The staged copy lives under TMPDIR; a destination on another file system cannot be
  // reached by a rename, so the copy is written there instead.
  struct stat tmp {}, shm {};
  if (stat(root_.c_str(), &tmp) != 0 || stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/vorn-unit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  const std::string dest = other + "/copy.bin";
  write_text(dest, "old");
  std::string content(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  ASSERT_EQ(stage(content), "null");
  platform::SysError err;
  EXPECT_TRUE(put_copy(platform::Bytes(), staged_copy_path("main"), dest, &err)) << err.text();
  EXPECT_EQ(read_text(dest), content);
  EXPECT_FALSE(exists(staged_copy_path("main")));
  // The same into a listed folder there, where the name must still be free at the last step.
  st.files.browsed.folders.insert(other);
  ASSERT_EQ(stage(content), "null");
  fw::Headers headers{{"x-vorn-name", "in.bin"}, {"x-vorn-folder", other}, {"x-vorn-staged", "1"}};
  st.files.hooks.before_final = [&] { write_text(other + "/in.bin", "planted"); };
  EXPECT_EQ(save_in("", headers), failed("exists").dump());
  EXPECT_EQ(read_text(other + "/in.bin"), "planted");
  st.files.hooks.before_final = nullptr;
  std::filesystem::remove(other + "/in.bin");
  EXPECT_EQ(save_in("", headers), saved(other + "/in.bin").dump());
  EXPECT_EQ(read_text(other + "/in.bin"), content);
  EXPECT_FALSE(exists(staged_copy_path("main")));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(other)) ++entries;
  EXPECT_EQ(entries, 2u);
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace vorn
