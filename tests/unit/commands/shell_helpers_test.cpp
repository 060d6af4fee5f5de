// Handing files and choices to the desktop: which file is shown and when the opener stands in,
// colour texts, the colour dialog's answers, memory, keeping awake, and the fixed answers.
#include "commands/shell_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "unit/gio_process.h"
#include "unit/support.h"

namespace vorn {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;
using testing_support::answer_text;
using testing_support::run;

// A desktop that records what it was asked.
struct FakeDesktop {
  std::mutex mu;
  std::vector<std::string> calls;
  bool file_manager = true;
  bool opener = true;
  void record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // make hands out a Desktop whose three callbacks capture this, so the FakeDesktop must outlive
  // it; in Shell, fake is declared before st and so is destroyed after the Desktop stored in st.
  Desktop make() {
    Desktop d;
    // One file_manager flag answers both show_in_file_manager and show_properties, so a single
    // switch makes both of them fail.
    d.show_in_file_manager = [this](const std::string& p) { record("show " + p); return file_manager; };
    d.show_properties = [this](const std::string& p) { record("properties " + p); return file_manager; };
    // open_folder fills *error only when it fails, and that text becomes show_in_folder's answer,
    // as the second failing case below expects.
    d.open_folder = [this](const std::string& p, std::string* error) {
      record("open " + p);
      if (!opener) *error = "no program opens folders";
      return opener;
    };
    return d;
  }
};

class Shell : public ::testing::Test {
 protected:
  // SetUp writes the file, installs the fake desktop and allows the file's path; paths that were
  // never allowed are refused, as docs/other.txt shows.
  void SetUp() override {
    file = dir.write("docs/report one.zip", "zip");
    st.files.shell.desktop = fake.make();
    allow_path(st.files.allowed, file);
  }
  TempDir dir;
  std::string file;
  FakeDesktop fake;
  HostState st;
};

TEST_F(Shell, ShowsTheOuterFileByItsCanonicalPath) {
  struct Case {
    std::string path;
    std::string answer;
    std::vector<std::string> calls;
  };
  // Only the part before the first "::" is shown, after it is made canonical, so
  // "docs/../docs//report one.zip" names the same file. A relative outer part is refused even
  // though a later part names the allowed file.
  const std::vector<Case> cases = {
      {file + "::inner/a.txt::deeper.txt", "null", {"show " + file}},
      {dir.path("docs/../docs//report one.zip"), "null", {"show " + file}},
      {dir.path("docs/other.txt"), "error: not a file Vorn opened", {}},
      {"relative.zip::" + file, "error: not a file Vorn opened", {}},
  };
  for (const Case& c : cases) {
    // Clearing before each case leaves only that case's desktop calls to compare.
    fake.calls.clear();
    EXPECT_EQ(answer_text(run("show_in_folder", {{"path", c.path}}, st)), c.answer) << c.path;
    EXPECT_EQ(fake.calls, c.calls) << c.path;
  }

  fake.calls.clear();
  EXPECT_EQ(answer_text(run("file_properties", {{"path", file + "::x"}}, st)), "null");
  EXPECT_EQ(fake.calls, std::vector<std::string>{"properties " + file});
}

TEST_F(Shell, WithoutAFileManagerTheFolderStandsInOnlyForShowInFolder) {
  const std::string folder = dir.path("docs");
  struct Case {
    const char* command;
    bool file_manager;
    bool opener;
    std::string answer;
    std::vector<std::string> calls;
  };
  // When the file manager answers false, show_in_folder tries the file manager first and then
  // opens the containing folder, and the error comes from the opener. file_properties has no such
  // fallback and answers its own text.
  const std::vector<Case> cases = {
      {"show_in_folder", true, true, "null", {"show " + file}},
      {"show_in_folder", false, true, "null", {"show " + file, "open " + folder}},
      {"show_in_folder", false, false, "error: no program opens folders", {"show " + file, "open " + folder}},
      {"file_properties", true, true, "null", {"properties " + file}},
      // An open folder is not the properties that were asked for.
      {"file_properties", false, true, "error: Windows would not show its properties", {"properties " + file}},
      {"file_properties", false, false, "error: Windows would not show its properties", {"properties " + file}},
  };
  for (const Case& c : cases) {
    fake.file_manager = c.file_manager;
    fake.opener = c.opener;
    fake.calls.clear();
    const std::string what = std::string(c.command) + (c.file_manager ? " with" : " without") + " a file manager" +
                             (c.opener ? "" : " or an opener");
    EXPECT_EQ(answer_text(run(c.command, {{"path", file}}, st)), c.answer) << what;
    EXPECT_EQ(fake.calls, c.calls) << what;
  }
}

// A desktop without settings for default apps that can be started answers the sentence the page
// shows: never a quiet success. Each of the desktops' settings is missing in its own way: not
// there, its program gone, or hidden by the user's own entry over a system one that would start.
TEST(DefaultAppsSettings, NoneToOpenIsAFailureInWords) {
  TempDir dir;
  EnvVar data_home("XDG_DATA_HOME", dir.path("data"));
  EnvVar data_dirs("XDG_DATA_DIRS", dir.path("system"));
  if (testing_support::ran_in_own_process()) return;
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Default Applications\nExec=";
  // The entry under data/applications has the same file name as the system xfce one, so it shadows
  // that entry with Hidden=true, while the kcm entry's Exec names a path that does not exist.
  dir.write("system/applications/kcm_componentchooser.desktop", entry + dir.path("gone") + "\n");
  dir.write("system/applications/xfce4-mime-settings.desktop", entry + "/bin/true\n");
  dir.write("data/applications/xfce4-mime-settings.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n");
  EXPECT_EQ(open_default_apps_settings(), std::optional<std::string>(no_default_apps_settings_text));
}

TEST(ColourText, StartingColourAndAnswer) {
  struct Case {
    std::optional<std::string> initial;
    std::uint32_t start;
  };
  // Six hex digits are taken in either letter case, after any number of leading '#', including
  // none. Anything else falls back to 0x2c6e49, the same start as no initial colour at all: three
  // digits, a name, a bad digit, seven digits, an empty text, a sign or a space.
  const Case cases[] = {
      {std::nullopt, 0x2c6e49}, {"#3366CC", 0x3366cc}, {"##3366cc", 0x3366cc}, {"3366cc", 0x3366cc},
      {"#36c", 0x2c6e49},       {"red", 0x2c6e49},     {"#3366cg", 0x2c6e49}, {"#3366cc0", 0x2c6e49},
      {"", 0x2c6e49},           {"+12345", 0x2c6e49}, {"# 3366cc", 0x2c6e49},
  };
  for (const Case& c : cases) EXPECT_EQ(starting_colour(c.initial), c.start) << c.initial.value_or("(none)");
  // The answer is always lowercase and padded to six digits, so 0x00000a gives "#00000a".
  EXPECT_EQ(colour_text(0x3366cc), "#3366cc");
  EXPECT_EQ(colour_text(0x00000a), "#00000a");
  EXPECT_EQ(colour_text(0xffffff), "#ffffff");
}

TEST_F(Shell, ColourDialogAnswersThroughItsCallback) {
  // The fake dialog only keeps its callback, so the test plays the user by calling answer later.
  std::function<void(std::optional<std::uint32_t>)> answer;
  std::string shown;
  st.files.shell.desktop.colour_dialog = [&](const std::string& label, std::uint32_t initial,
                                            std::function<void(std::optional<std::uint32_t>)> a) {
    shown = label + " " + colour_text(initial);
    answer = std::move(a);
  };
  const vorn::Command* command = find_command("choose_colour");
  ASSERT_NE(command, nullptr);
  // A picked colour answers its text as a JSON string, and a dismissed dialog answers null.
  for (auto [picked, expected] : std::vector<std::pair<std::optional<std::uint32_t>, std::string>>{
           {0x3366CC, "\"#3366cc\""}, {std::nullopt, "null"}}) {
    auto sink = std::make_shared<testing_support::Replies>();
    fw::Call call = testing_support::make_call("choose_colour", {{"initial", "#3366CC"}}, sink, "vorn-2");
    // run_command is called directly with its own sink, so a reply that arrives after the call
    // returns is still caught.
    run_command(*command, call, st);
    // The dispatcher is free at once; the answer comes when the user does.
    EXPECT_TRUE(sink->got.empty());
    EXPECT_EQ(shown, "vorn-2 #3366cc");
    answer(picked);
    ASSERT_TRUE(sink->wait(1));
    EXPECT_EQ(answer_text(sink->got[0]), expected);
  }
}

TEST_F(Shell, MemoryAndFixedAnswers) {
  st.files.shell.desktop.physical_memory = [] { return std::uint64_t{17'179'869'184}; };
  EXPECT_EQ(answer_text(run("film_ceiling", fw::Json::object(), st)), "17179869184");
  // A zero memory reading is not passed on; the fixed 4503599627370496 is answered instead.
  st.files.shell.desktop.physical_memory = [] { return std::uint64_t{0}; };
  EXPECT_EQ(answer_text(run("film_ceiling", fw::Json::object(), st)), "4503599627370496");

  EXPECT_EQ(answer_text(run("android_pending", fw::Json::object(), st)), "[]");
  EXPECT_EQ(answer_text(run("system_picture", {{"path", ""}}, st)), "error: not on this system");
  EXPECT_EQ(answer_text(run("android_take", {{"uri", "content://x"}}, st)), "error: not on this system");
  // Arguments are still checked, so a missing uri fails in parsing before the fixed answer is
  // reached.
  EXPECT_EQ(answer_text(run("android_take", fw::Json::object(), st)),
            "error: invalid args `uri` for command `android_take`: command android_take missing required key uri");
}

TEST_F(Shell, HoldAwakeFollowsTheLastWishAndEndsAtExit) {
  struct Counts {
    std::mutex mu;
    std::condition_variable cv;
    // held counts the tokens alive now, and taken counts every call to hold_awake ever made.
    int held = 0, taken = 0;
  };
  auto counts = std::make_shared<Counts>();
  // Each hold hands back a token whose deleter lowers held, so dropping the token is what ends the
  // hold.
  st.files.shell.desktop.hold_awake = [counts]() -> std::shared_ptr<void> {
    std::lock_guard lock(counts->mu);
    ++counts->held;
    ++counts->taken;
    counts->cv.notify_all();
    return std::shared_ptr<void>(new int(0), [counts](void* p) {
      delete static_cast<int*>(p);
      std::lock_guard released(counts->mu);
      --counts->held;
      counts->cv.notify_all();
    });
  };
  // Holding and releasing finish off the calling thread, so the test waits up to 30 seconds for
  // both counts to match.
  auto wait_for = [&](int held, int taken) {
    std::unique_lock lock(counts->mu);
    return counts->cv.wait_for(lock, std::chrono::seconds(30),
                               [&] { return counts->held == held && counts->taken == taken; });
  };
  EXPECT_EQ(answer_text(run("hold_awake", {{"on", true}}, st)), "null");
  ASSERT_TRUE(wait_for(1, 1));
  // On while already held calls hold_awake no more, and taken stays 1 until an off has come
  // between.
  run("hold_awake", {{"on", true}}, st);  // held already: nothing new
  run("hold_awake", {{"on", false}}, st);
  ASSERT_TRUE(wait_for(0, 1));
  run("hold_awake", {{"on", true}}, st);
  ASSERT_TRUE(wait_for(1, 2));
  // release_awake, as at exit, drops the held token, so held returns to 0 without an off request.
  release_awake(st.files.shell);
  EXPECT_TRUE(wait_for(0, 2));
  // The state goes with the test: let the settling job end first.
  auto settled = [&] {
    // settling is read under awake.mu, the lock that the settling job itself takes.
    std::lock_guard lock(st.files.shell.awake.mu);
    return !st.files.shell.awake.settling;
  };
  EXPECT_TRUE(testing_support::wait_until(settled));
  EXPECT_EQ(answer_text(run("hold_awake", {{"on", "yes"}}, st)),
            "error: invalid args `on` for command `hold_awake`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace vorn
