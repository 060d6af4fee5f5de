// The page's small questions about the window and the system.
#include "host/window_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "unit/support.h"

namespace vorn {
namespace {

using testing_support::EnvVar;
using testing_support::run;
using testing_support::TempDir;

// An array of n members, each the number 7, standing in for n bytes; only the length matters to
// the commands under test.
fw::Json bytes_of(std::size_t n) { return fw::Json(fw::Json::array_t(n, fw::Json(7u))); }

// The JSON library builds and frees arrays of a million members slowly, so the big byte arrays
// are made once, lent to each call and taken back, and shortened in place between calls.
fw::Reply run_lent(const std::string& name, fw::Json& args, HostState& st, const std::string& label = "main") {
  // The sink collects every reply the command sends; a command must send exactly one.
  auto sink = std::make_shared<testing_support::Replies>();
  {
    // The call starts with empty arguments and the real ones are moved in afterwards, so the big
    // array is never copied.
    fw::Call call = testing_support::make_call(name, fw::Json::object(), sink, label);
    call.args = std::move(args);
    run_command(*find_command(name), call, st);
    // Moving the arguments back while the call is still in scope returns the same array, so the
    // next case only has to shorten it.
    args = std::move(call.args);
  }
  // at() fails loudly when no reply came, instead of reading past an empty list.
  EXPECT_EQ(sink->got.size(), 1u);
  return std::move(sink->got.at(0));
}

void resize_member(fw::Json& args, const char* key, std::size_t n) {
  // Shrinks or grows the named array in place, filling any new members with 7; the member must
  // already be an array, as get_ref requires that type.
  args[key].get_ref<fw::Json::array_t&>().resize(n, fw::Json(7u));
}

// Frees a big array member member by member, which the library does quickly.
void drop_member(fw::Json& args, const char* key) {
  fw::Json::array_t gone;
  // The swap leaves the member an empty array and moves its members into a local vector, which
  // frees them when the function returns.
  gone.swap(args[key].get_ref<fw::Json::array_t&>());
}

// What the window stub saw on each call: the label, only the pixel byte count, and the claimed
// edge.
struct IconCall {
  std::string label;
  std::size_t bytes = 0;
  std::uint32_t size = 0;
};

// In these cases an icon passes just when the edge is 1 to 512 and the bytes are exactly edge ×
// edge × 4: edge 512 needs 1,048,576, so one more or one fewer fails, and 16 × 16 × 3 fails too.
TEST(SetWindowIcon, EdgeAndByteCount) {
  HostState st;
  std::vector<IconCall> calls;
  std::optional<std::string> framework_error;
  // The stub records each call and answers with framework_error, where an empty value means
  // success.
  st.windows.set_icon = [&](const std::string& label, const std::vector<std::uint8_t>& rgba, std::uint32_t size) {
    calls.push_back({label, rgba.size(), size});
    return framework_error;
  };
  struct Case {
    std::uint32_t size;
    std::size_t bytes;
    bool ok;
  };
  fw::Json args = fw::Json::object();
  // Sized for the largest case, 513 × 513 × 4 bytes, so every later case only shrinks it.
  args["rgba"] = bytes_of(513u * 513 * 4);
  // Longest first, so that each case shortens the one array.
  for (const Case& c : std::vector<Case>{{513, 513u * 513 * 4, false},
                                         {512, 1'048'577, false},
                                         {512, 1'048'576, true},
                                         {512, 1'048'575, false},
                                         {16, 16 * 16 * 3, false},
                                         {1, 4, true},
                                         {0, 0, false}}) {
    calls.clear();
    resize_member(args, "rgba", c.bytes);
    args["size"] = c.size;
    // A label other than the default, to check that the calling window's label reaches the stub.
    fw::Reply r = run_lent("set_window_icon", args, st, "vorn-2");
    if (c.ok) {
      EXPECT_EQ(r.kind, fw::Reply::Kind::json) << r.error;
      EXPECT_EQ(r.value, nullptr);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].label, "vorn-2");
      EXPECT_EQ(calls[0].bytes, c.bytes);
      EXPECT_EQ(calls[0].size, c.size);
    } else {
      // A refused icon never reaches the window stub.
      EXPECT_EQ(r.error, "not an icon") << c.size << " " << c.bytes;
      EXPECT_TRUE(calls.empty());
    }
  }
  // Once the stub reports a failure, the command answers with the stub's own text as its error.
  framework_error = "the window is gone";
  EXPECT_EQ(run("set_window_icon", {{"rgba", bytes_of(4)}, {"size", 1}}, st).error, "the window is gone");
}

// 8 MiB is 8,388,608 bytes: one byte more is refused, while an empty PNG is accepted.
TEST(SetDockIcon, AtMost8MiB) {
  HostState st;
  fw::Json args = fw::Json::object();
  args["png"] = bytes_of(8'388'609);
  EXPECT_EQ(run_lent("set_dock_icon", args, st).error, "not an icon");
  resize_member(args, "png", 8'388'608);
  EXPECT_EQ(run_lent("set_dock_icon", args, st).value, nullptr);
  // Frees the big array before the next call builds its own arguments.
  drop_member(args, "png");
  fw::Reply empty = run("set_dock_icon", {{"png", fw::Json::array()}}, st);
  EXPECT_EQ(empty.kind, fw::Reply::Kind::json);
  EXPECT_EQ(empty.value, nullptr);
}

TEST(LauncherIcons, RecordForms) {
  HostState st;
  // Every refusal begins with this text, followed by the message about the record.
  const std::string prefix = "invalid args `icons` for command `launcher_icons`: ";
  struct Case {
    fw::Json icons;
    std::string error;  // empty: accepted
  };
  // A record is either an object with size and png, where extra keys are ignored, or a two-member
  // array in that order; size must fit 32 unsigned bits and each png member one byte, so -1,
  // 4294967296 and 256 fail.
  const std::vector<Case> cases = {
      {fw::Json::array(), ""},
      {{{{"size", 32}, {"png", {137, 80}}}}, ""},
      {{{{"size", 32}, {"png", {137, 80}}, {"scale", 2}}}, ""},  // unknown keys are ignored
      {{fw::Json::array({32, {137, 80}})}, ""},
      {{fw::Json::array({16, fw::Json::array()}), {{"png", fw::Json::array()}, {"size", 48}}}, ""},
      {{{{"png", {1}}}}, "missing field `size`"},
      {{{{"size", 32}}}, "missing field `png`"},
      {{fw::Json::array({32})}, "invalid length 1, expected struct LauncherIcon with 2 elements"},
      {{fw::Json::array({32, {1}, 3})}, "invalid length 3, expected struct LauncherIcon with 2 elements"},
      {{fw::Json::array({{1}, 32})}, "invalid type: sequence, expected u32"},
      {{{{"size", -1}, {"png", {1}}}}, "invalid value: integer `-1`, expected u32"},
      {{{{"size", 4294967296ull}, {"png", {1}}}}, "invalid value: integer `4294967296`, expected u32"},
      {{{{"size", 32}, {"png", {256}}}}, "invalid value: integer `256`, expected u8"},
      {{{{"size", 32}, {"png", "iVBOR"}}}, "invalid type: string \"iVBOR\", expected a sequence"},
      {{"icon.png"}, "invalid type: string \"icon.png\", expected struct LauncherIcon"},
      {{{"size", 32}, {"png", {1}}}, "invalid type: map, expected a sequence"},  // one record, not a list
  };
  for (const Case& c : cases) {
    fw::Reply r = run("launcher_icons", {{"icons", c.icons}}, st);
    if (c.error.empty()) {
      EXPECT_EQ(r.kind, fw::Reply::Kind::json) << c.icons.dump() << ": " << r.error;
      EXPECT_EQ(r.value, nullptr);
    } else {
      EXPECT_EQ(r.error, prefix + c.error) << c.icons.dump();
    }
  }
}

// The settings file is looked for under APPDATA, first in Vorn and then in Vorn Viewer, and its
// text is answered unchanged, or null when neither file can be used.
TEST(LegacySettings, FolderOrderSizeAndText) {
  TempDir dir;
  // Points APPDATA at the temporary folder for this test only.
  EnvVar appdata("APPDATA", dir.path());
  HostState st;
  auto answer = [&] { return run("legacy_settings", fw::Json::object(), st).value; };
  const std::string first = dir.path("Vorn/settings.json"), second = dir.path("Vorn Viewer/settings.json");

  // Neither file exists yet.
  EXPECT_EQ(answer(), nullptr);
  dir.write("Vorn Viewer/settings.json", "{\"zoom\":2}");
  EXPECT_EQ(answer(), "{\"zoom\":2}");
  dir.write("Vorn/settings.json", "\xEF\xBB\xBF{\"theme\":\"caf\xC3\xA9\"}");
  EXPECT_EQ(answer(), "\xEF\xBB\xBF{\"theme\":\"caf\xC3\xA9\"}");  // the first folder wins, BOM kept

  // The first one is passed over when it is too large, not UTF-8, a folder or a link.
  dir.write("Vorn/settings.json", std::string(1'048'576, ' '));
  // Exactly 1 MiB, 1,048,576 bytes, is still accepted.
  EXPECT_EQ(answer(), std::string(1'048'576, ' '));
  dir.write("Vorn/settings.json", std::string(1'048'577, ' '));
  // One byte over, so the second folder's file is answered instead.
  EXPECT_EQ(answer(), "{\"zoom\":2}");
  dir.write("Vorn/settings.json", "{\"theme\":\"caf\xE9\"}");
  // A lone 0xE9 byte is not valid UTF-8, so the first file is passed over again.
  EXPECT_EQ(answer(), "{\"zoom\":2}");
  std::filesystem::remove(first);
  std::filesystem::create_directory(first);
  EXPECT_EQ(answer(), "{\"zoom\":2}");
  std::filesystem::remove(first);
  std::string target = dir.write("elsewhere.json", "{}");
  std::filesystem::create_symlink(target, first);
  // The link points at a readable file, yet it is still passed over.
  EXPECT_EQ(answer(), "{\"zoom\":2}");

  std::filesystem::remove(second);
  // With the first path a link and the second file gone, nothing is answered.
  EXPECT_EQ(answer(), nullptr);
}

TEST(PlatformCommands, FixedAnswers) {
  HostState st;
  EXPECT_EQ(run("vorn_version", fw::Json::object(), st).value, "2.9.0");
  EXPECT_EQ(run("package_family", fw::Json::object(), st).value, nullptr);
  fw::Reply frame = run("linux_frame", fw::Json::object(), st);
  EXPECT_EQ(frame.kind, fw::Reply::Kind::json);
  // The frame answer is an empty string, not null.
  EXPECT_EQ(frame.value, "");
  fw::Reply menu = run("window_menu", fw::Json::object(), st);
  EXPECT_EQ(menu.kind, fw::Reply::Kind::json);
  EXPECT_EQ(menu.value, nullptr);
  // mac_menu needs the key menu to be present, but accepts null as its value.
  EXPECT_EQ(run("mac_menu", {{"menu", nullptr}}, st).value, nullptr);
  EXPECT_EQ(run("mac_menu", fw::Json::object(), st).error,
            "invalid args `menu` for command `mac_menu`: command mac_menu missing required key menu");
  EXPECT_EQ(run("android_insets", fw::Json::object(), st).error, "not on this system");
}

}  // namespace
}  // namespace vorn
