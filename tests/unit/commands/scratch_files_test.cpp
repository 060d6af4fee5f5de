// Scratch files: ids, appends, finishing with and without a head, discarding, the folder's
// privacy, and the clean-up at exit and at the next start.
#include "commands/scratch_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "commands/file_reading.h"
#include "commands/media_scheme.h"
#include "unit/support.h"

namespace vorn {
namespace {

using namespace testing_support;

class ScratchFiles : public TempFolderTest {
 protected:
  std::uint64_t begin() {
    auto r = run_call("scratch_begin", json_call(fw::Json::object()), st);
    EXPECT_EQ(r.kind, fw::Reply::Kind::json) << r.error;
    return r.value.get<std::uint64_t>();
  }
  std::string append(std::uint64_t id, std::string_view bytes) {
    return answer_text(run_call("scratch_append", raw_call(bytes, {{"x-vorn-id", std::to_string(id)}}), st));
  }
  fw::Reply finish(const std::string& command, std::uint64_t id, std::string_view head) {
    return run_call(command, raw_call(head, {{"x-vorn-id", std::to_string(id)}}), st);
  }
};

TEST_F(ScratchFiles, IdsCountFromOneAndPiecesAppendInOrder) {
  EXPECT_EQ(begin(), 1u);
  EXPECT_EQ(begin(), 2u);
  EXPECT_EQ(scratch_dir(), path("vorn-scratch-" + std::to_string(getpid())));

  EXPECT_EQ(append(1, "abc"), "null");
  EXPECT_EQ(append(1, ""), "null");  // an empty piece changes nothing
  // A piece as large ones arrive from the page: a sealed memory file.
  std::string big(600'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  fw::Call call = raw_call("", {{"x-vorn-id", "+1"}});
  call.body = platform::Bytes::copy_of(big);
  ASSERT_GE(call.body.fd(), 0);
  ASSERT_TRUE(call.body.seal());
  EXPECT_EQ(answer_text(run_call("scratch_append", std::move(call), st)), "null");
  EXPECT_EQ(append(2, "other"), "null");
  EXPECT_EQ(read_text(scratch_file_path(1)), "abc" + big);
  EXPECT_EQ(read_text(scratch_file_path(2)), "other");

  struct stat folder {};
  ASSERT_EQ(stat(scratch_dir().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// A piece that fails part way (here the file-size limit stands in for a full disk) leaves
// nothing of itself: the retry after room was made gives exactly the bytes sent.
TEST_F(ScratchFiles, AFailedPieceLeavesNothingBehind) {
  std::uint64_t id = begin();
  ASSERT_EQ(append(id, "abc"), "null");
  ASSERT_EQ(answer_text(run_call("copy_piece", raw_call("first", {{"x-vorn-first", "1"}}), st)), "null");
  std::string plain(10'000, 'p'), sealed(600'000, '\0');
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<char>(i * 13);
  auto piece = [&](const std::string& bytes, fw::Headers headers) {
    fw::Call call = raw_call("", std::move(headers));
    call.body = platform::Bytes::copy_of(bytes);
    if (bytes.size() > 100'000) {
      EXPECT_TRUE(call.body.fd() >= 0 && call.body.seal());  // as large pieces arrive
    }
    return call;
  };
  const std::string scratch = scratch_file_path(id);
  const std::string staged = staged_copy_path("main");

  // The pieces are made first: a memory file is held to the limit too.
  std::vector<std::pair<std::string, fw::Call>> calls;
  for (const std::string* bytes : {&plain, &sealed}) {
    calls.emplace_back("scratch_append", piece(*bytes, {{"x-vorn-id", std::to_string(id)}}));
    calls.emplace_back("copy_piece", piece(*bytes, {}));
  }
  std::vector<std::string> answers;
  std::string scratch_then, staged_then;
  {
    FileSizeLimit full(4096);
    for (auto& [name, call] : calls) answers.push_back(answer_text(run_call(name, std::move(call), st)));
    scratch_then = read_text(scratch);
    staged_then = read_text(staged);
  }
  for (const auto& a : answers) EXPECT_EQ(a, "error: File too large (os error 27)");
  EXPECT_TRUE(scratch_then == "abc") << scratch_then.size() << " bytes";
  EXPECT_TRUE(staged_then == "first") << staged_then.size() << " bytes";

  for (const std::string* bytes : {&plain, &sealed}) {
    EXPECT_EQ(answer_text(run_call("scratch_append", piece(*bytes, {{"x-vorn-id", std::to_string(id)}}), st)), "null");
    EXPECT_EQ(answer_text(run_call("copy_piece", piece(*bytes, {}), st)), "null");
  }
  EXPECT_TRUE(read_text(scratch) == "abc" + plain + sealed);
  EXPECT_TRUE(read_text(staged) == "first" + plain + sealed);
}

// Two windows staging copies at once each keep their own staged copy, whichever order their
// pieces arrive in.
TEST_F(ScratchFiles, EachWindowStagesItsOwnCopy) {
  const std::string listed = path("listed");
  std::filesystem::create_directories(listed);
  st.files.browsed.folders.insert(listed);
  auto piece = [&](const std::string& label, const std::string& bytes, bool first) {
    fw::Call call = raw_call(bytes, first ? fw::Headers{{"x-vorn-first", "1"}} : fw::Headers{});
    call.window.label = label;
    return answer_text(run_call("copy_piece", std::move(call), st));
  };
  auto save = [&](const std::string& label, const std::string& name) {
    fw::Call call = raw_call("", {{"x-vorn-name", name}, {"x-vorn-folder", listed}, {"x-vorn-staged", "1"}});
    call.window.label = label;
    return answer_text(run_call("save_copy_in", std::move(call), st));
  };
  ASSERT_EQ(piece("vorn-2", "BBBB", true), "null");
  ASSERT_EQ(piece("main", "AAAA", true), "null");
  ASSERT_EQ(piece("vorn-2", "-END", false), "null");
  ASSERT_EQ(piece("main", "-END", false), "null");
  // A third window stages its copy from a scratch file.
  std::uint64_t id = begin();
  ASSERT_EQ(append(id, "CCCC"), "null");
  fw::Call stage = raw_call("-HEAD", {{"x-vorn-id", std::to_string(id)}});
  stage.window.label = "vorn-3";
  ASSERT_EQ(answer_text(run_call("scratch_stage", std::move(stage), st)), "null");

  EXPECT_EQ(save("vorn-2", "b.bin"), fw::Json({{"ok", true}, {"saved", listed + "/b.bin"}}).dump());
  EXPECT_EQ(save("main", "a.bin"), fw::Json({{"ok", true}, {"saved", listed + "/a.bin"}}).dump());
  EXPECT_EQ(save("vorn-3", "c.bin"), fw::Json({{"ok", true}, {"saved", listed + "/c.bin"}}).dump());
  EXPECT_EQ(read_text(listed + "/a.bin"), "AAAA-END");
  EXPECT_EQ(read_text(listed + "/b.bin"), "BBBB-END");
  EXPECT_EQ(read_text(listed + "/c.bin"), "-HEADCCCC");
  // Discarding is per window too.
  ASSERT_EQ(piece("main", "again", true), "null");
  ASSERT_EQ(piece("vorn-2", "again", true), "null");
  fw::Call discard = json_call(fw::Json::object(), "vorn-2");
  EXPECT_EQ(answer_text(run_call("copy_discard", std::move(discard), st)), "null");
  EXPECT_TRUE(exists(staged_copy_path("main")));
  EXPECT_FALSE(exists(staged_copy_path("vorn-2")));
}

TEST_F(ScratchFiles, BadCallsAnswerTheirOwnTexts) {
  std::uint64_t id = begin();
  struct Case {
    std::string command;
    fw::Call call;
    std::string answer;
  };
  auto json_body = [](fw::Headers headers) {
    fw::Call c = json_call(fw::Json::object());
    c.headers = std::move(headers);
    return c;
  };
  const std::string good = std::to_string(id);
  std::vector<Case> cases;
  cases.push_back({"scratch_append", json_body({{"x-vorn-id", good}}), "error: no bytes"});
  cases.push_back({"scratch_append", raw_call("x"), "error: no id"});
  cases.push_back({"scratch_append", raw_call("x", {{"x-vorn-id", "abc"}}), "error: no id"});
  cases.push_back({"scratch_append", raw_call("x", {{"x-vorn-id", "-1"}}), "error: no id"});
  cases.push_back({"scratch_append", raw_call("x", {{"x-vorn-id", "18446744073709551616"}}), "error: no id"});
  cases.push_back({"scratch_append", raw_call("x", {{"x-vorn-id", "99"}}), "error: no such scratch file"});
  cases.push_back({"scratch_stage", json_body({{"x-vorn-id", good}}), "error: no head"});
  cases.push_back({"scratch_stage", raw_call(""), "error: no id"});
  cases.push_back({"scratch_place", json_body({{"x-vorn-id", good}}), "error: no head"});
  cases.push_back({"scratch_place", raw_call("", {{"x-vorn-id", "1 "}}), "error: no id"});
  cases.push_back({"scratch_discard", json_call(fw::Json::object()),
                   "error: invalid args `id` for command `scratch_discard`: command scratch_discard missing "
                   "required key id"});
  cases.push_back({"scratch_discard", json_call({{"id", 12345}}), "null"});  // never begun
  for (auto& c : cases) {
    c.call.name = c.command;
    EXPECT_EQ(answer_text(run_call(c.command, std::move(c.call), st)), c.answer) << c.command;
  }
  EXPECT_EQ(read_text(scratch_file_path(id)), "");  // nothing reached the body
}

TEST_F(ScratchFiles, FinishingWithAndWithoutAHead) {
  // Bodies longer than the 4 MiB finishing buffer, so the copy runs in several rounds.
  std::string body(9 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + 3) & 0xFF);

  // Placed with a head: the head goes in front of the body, never over it.
  std::uint64_t a = begin();
  ASSERT_EQ(append(a, body), "null");
  fw::Reply placed = finish("scratch_place", a, "HEAD");
  ASSERT_EQ(placed.kind, fw::Reply::Kind::json) << placed.error;
  EXPECT_EQ(placed.value, *platform::canonical_path(scratch_whole_path(a)));
  EXPECT_EQ(read_text(scratch_whole_path(a)), "HEAD" + body);
  EXPECT_FALSE(exists(scratch_file_path(a)));
  EXPECT_TRUE(is_allowed(st.files.allowed, scratch_whole_path(a)));
  EXPECT_EQ(append(a, "more"), "error: no such scratch file");  // finished: closed for appends

  // Placed without a head: the body itself.
  std::uint64_t b = begin();
  ASSERT_EQ(append(b, "body b"), "null");
  EXPECT_EQ(finish("scratch_place", b, "").value, *platform::canonical_path(scratch_file_path(b)));
  EXPECT_FALSE(exists(scratch_whole_path(b)));

  // Staged without a head: the body becomes the staged copy; with one, head and body do.
  std::uint64_t c = begin();
  ASSERT_EQ(append(c, "body c"), "null");
  EXPECT_EQ(answer_text(finish("scratch_stage", c, "")), "null");
  EXPECT_EQ(read_text(staged_copy_path("main")), "body c");
  EXPECT_FALSE(exists(scratch_file_path(c)));
  EXPECT_FALSE(exists(scratch_whole_path(c)));
  std::uint64_t d = begin();
  ASSERT_EQ(append(d, body), "null");
  EXPECT_EQ(answer_text(finish("scratch_stage", d, "H")), "null");  // replaces the older staged copy
  EXPECT_EQ(read_text(staged_copy_path("main")), "H" + body);
  EXPECT_FALSE(exists(scratch_whole_path(d)));
}

TEST_F(ScratchFiles, BodyRemovedBehindOurBackLosesTheFile) {
  std::uint64_t id = begin();
  ASSERT_EQ(append(id, "body"), "null");
  ASSERT_EQ(unlink(scratch_file_path(id).c_str()), 0);
  EXPECT_EQ(answer_text(finish("scratch_place", id, "head")), "error: No such file or directory (os error 2)");
  EXPECT_FALSE(exists(scratch_file_path(id)));
  EXPECT_FALSE(exists(scratch_whole_path(id)));
  // Without a head nothing is opened, and the missing body is only found by the canonical form.
  std::uint64_t other = begin();
  ASSERT_EQ(unlink(scratch_file_path(other).c_str()), 0);
  EXPECT_EQ(answer_text(finish("scratch_place", other, "")), "error: No such file or directory (os error 2)");
}

TEST_F(ScratchFiles, MediaAddressPlaysTheBodyInPlace) {
  auto url = [&](fw::Json args) { return answer_text(run_call("scratch_url", json_call(std::move(args)), st)); };
  std::uint64_t id = begin();
  ASSERT_EQ(append(id, "RIFF...."), "null");
  const std::string part = *platform::canonical_path(scratch_file_path(id));
  const std::string address = fw::Json(media_url(part)).dump();
  EXPECT_EQ(url({{"id", id}}), address);
  EXPECT_EQ(url({{"id", id}}), address);  // again: the same address
  EXPECT_TRUE(is_allowed(st.files.allowed, part));
  EXPECT_EQ(append(id, "more"), "error: no such scratch file");  // closed for appends
  EXPECT_EQ(read_text(part), "RIFF....");

  EXPECT_EQ(url({{"id", 777}}), "error: no scratch file");  // never begun
  std::uint64_t headed = begin();
  ASSERT_EQ(answer_text(finish("scratch_place", headed, "head")), fw::Json(scratch_whole_path(headed)).dump());
  EXPECT_EQ(url({{"id", headed}}), "error: no scratch file");  // its body went into the .whole file
  EXPECT_EQ(answer_text(run_call("scratch_discard", json_call({{"id", id}}), st)), "null");
  EXPECT_EQ(url({{"id", id}}), "error: no scratch file");
  EXPECT_EQ(url({{"id", "1"}}),
            "error: invalid args `id` for command `scratch_url`: invalid type: string \"1\", expected u64");
}

TEST_F(ScratchFiles, DiscardAndExitRemoveTheFiles) {
  std::uint64_t a = begin();
  ASSERT_EQ(append(a, "a"), "null");
  fw::Reply placed = finish("scratch_place", a, "h");
  ASSERT_EQ(placed.value, scratch_whole_path(a)) << placed.error;
  EXPECT_EQ(answer_text(run_call("scratch_discard", json_call({{"id", a}}), st)), "null");
  EXPECT_FALSE(exists(scratch_whole_path(a)));
  EXPECT_FALSE(exists(scratch_file_path(a)));

  std::uint64_t open = begin();
  ASSERT_EQ(append(open, "still open"), "null");
  write_text(staged_copy_path("main"), "staged");
  close_all_scratch(st.files.scratch);
  EXPECT_FALSE(exists(scratch_dir()));
  EXPECT_TRUE(st.files.scratch.open.empty());
}

// The temporary folder is shared: whoever takes the folder's usual name first keeps it, and
// this process makes a folder of its own beside it, never entering, using or removing theirs.
TEST_F(ScratchFiles, ANameTakenBySomeoneElseIsLeftToThem) {
  const std::string name = scratch_dir_name();
  ASSERT_EQ(mkdir(path("theirs").c_str(), 0777), 0);
  write_text(path("theirs/keep"), "theirs");
  write_text(path("secret"), "secret");
  struct Case {
    std::string what;
    std::function<void()> take;
  };
  std::vector<Case> cases = {
      {"a link to a folder of theirs", [&] { ASSERT_EQ(symlink(path("theirs").c_str(), name.c_str()), 0); }},
      {"a plain file", [&] { write_text(name, "theirs"); }},
  };
  if (geteuid() == 0)
    cases.push_back({"another user's folder, open to all", [&] {
                       ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
                       ASSERT_EQ(chmod(name.c_str(), 0777), 0);
                       ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
                       // A body and a staged copy planted where ours would be.
                       ASSERT_EQ(symlink(path("secret").c_str(), (name + "/1.part").c_str()), 0);
                       ASSERT_EQ(symlink(path("secret").c_str(), (name + "/copy.part").c_str()), 0);
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostState fresh;
    fresh.files.browsed.folders.insert(root_);
    c.take();
    // Before this process has a folder, nothing planted under the usual name is ever used.
    EXPECT_EQ(answer_text(run_call("scratch_url", json_call({{"id", 1}}), fresh)), "error: no scratch file");
    EXPECT_EQ(answer_text(run_call("save_copy_in", raw_call("", {{"x-vorn-name", "x"}, {"x-vorn-folder", root_},
                                                                  {"x-vorn-staged", "1"}}), fresh)),
              R"x({"ok":false,"reason":"No such file or directory (os error 2)"})x");
    EXPECT_TRUE(fresh.files.allowed.paths.empty());

    std::uint64_t id = run_call("scratch_begin", json_call(fw::Json::object()), fresh).value.get<std::uint64_t>();
    const std::string ours = scratch_dir();
    EXPECT_TRUE(ours.starts_with(name + "-")) << ours;
    EXPECT_EQ(answer_text(run_call("scratch_append", raw_call("body", {{"x-vorn-id", std::to_string(id)}}), fresh)),
              "null");
    EXPECT_EQ(answer_text(run_call("copy_piece", raw_call("staged", {{"x-vorn-first", "1"}}), fresh)), "null");
    EXPECT_EQ(read_text(ours + "/" + std::to_string(id) + ".part"), "body");
    EXPECT_EQ(read_text(ours + "/copy.part"), "staged");
    struct stat folder {};
    ASSERT_EQ(lstat(ours.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, geteuid());

    // Exit removes our folder and nothing of theirs.
    close_all_scratch(fresh.files.scratch);
    EXPECT_FALSE(exists(ours));
    EXPECT_TRUE(exists(name));
    EXPECT_EQ(read_text(path("theirs/keep")), "theirs");
    EXPECT_EQ(read_text(path("secret")), "secret");
    std::filesystem::remove_all(name);
  }

  // A folder of ours under the usual name (left by an earlier run) is ours to use: it is
  // closed to others, and a link inside it is not written through.
  ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
  ASSERT_EQ(chmod(name.c_str(), 0777), 0);
  ASSERT_EQ(symlink(path("secret").c_str(), (name + "/copy.part").c_str()), 0);
  EXPECT_EQ(answer_text(run_call("copy_piece", raw_call("x", {{"x-vorn-first", "1"}}), st)),
            "error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(scratch_dir(), name);
  EXPECT_EQ(read_text(path("secret")), "secret");
  struct stat folder {};
  ASSERT_EQ(stat(name.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // Gone behind our back, it is made again under the same name.
  std::filesystem::remove_all(name);
  EXPECT_EQ(answer_text(run_call("copy_piece", raw_call("y", {{"x-vorn-first", "1"}}), st)), "null");
  EXPECT_EQ(read_text(name + "/copy.part"), "y");
}

TEST_F(ScratchFiles, StaleFoldersGoAfterADay) {
  const std::int64_t now = 1'700'000'000LL * 1'000'000'000;
  const std::int64_t day = 86'400LL * 1'000'000'000;  // a day: stale after it, not at it
  auto make = [&](const std::string& name, std::int64_t mtime, bool folder) {
    std::string p = path(name);
    if (folder) {
      mkdir(p.c_str(), 0700);
      write_text(p + "/1.part", "x");
    } else {
      write_text(p, "x");
    }
    timespec times[2] = {{mtime / 1'000'000'000, mtime % 1'000'000'000}, {mtime / 1'000'000'000, mtime % 1'000'000'000}};
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  struct Case {
    std::string name;
    std::int64_t age_ns;
    bool folder;
    bool stays;
  };
  const Case cases[] = {
      {"vorn-scratch-101", day + 1'000'000'000, true, false},  // 86401 s
      {"vorn-scratch-102", day, true, true},                   // exactly 86400 s is not more
      {"vorn-scratch-103", -5'000'000'000, true, true},        // written in the future
      {"vorn-scratch-104", 3 * day, false, true},              // a plain file
      {"Vorn-Scratch-105", 3 * day, true, true},               // other letter case
      {"vorn-other-106", 3 * day, true, true},
      {"vorn-scratch-", 2 * day, true, false},
  };
  for (const auto& c : cases) make(c.name, now - c.age_ns, c.folder);
  // An old link named like a scratch folder is no folder: neither it nor its target goes.
  make("target", now - 3 * day, true);
  ASSERT_EQ(symlink(path("target").c_str(), path("vorn-scratch-107").c_str()), 0);
  timespec old[2] = {{(now - 3 * day) / 1'000'000'000, 0}, {(now - 3 * day) / 1'000'000'000, 0}};
  utimensat(AT_FDCWD, path("vorn-scratch-107").c_str(), old, AT_SYMLINK_NOFOLLOW);

  remove_stale_scratch_in(root_, now);
  for (const auto& c : cases) EXPECT_EQ(exists(path(c.name)), c.stays) << c.name;
  EXPECT_TRUE(exists(path("vorn-scratch-107")));
  EXPECT_TRUE(exists(path("target/1.part")));
}

}  // namespace
}  // namespace vorn
