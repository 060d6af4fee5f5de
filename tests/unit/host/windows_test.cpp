// A window's look: the accent colours and background taken from the system's values, and the
// script that hands them to the page.
#include "host/windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "host/registry_store.h"
#include "unit/support.h"

namespace vorn {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;

// The system's values as a test sets them: dwords and binary values by key and name.
struct FakeSystem {
  // Values keyed by the pair of key and name; a pair absent from the map reads as missing.
  std::map<std::pair<std::string, std::string>, std::uint32_t> dwords;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> binaries;

  // The readers capture this, so the FakeSystem must outlive every use of the returned LookSource.
  LookSource source() const {
    LookSource s;
    s.read_dword = [this](const std::string& key, const std::string& name) -> std::optional<std::uint32_t> {
      auto it = dwords.find({key, name});
      if (it == dwords.end()) return std::nullopt;
      return it->second;
    };
    s.read_binary = [this](const std::string& key, const std::string& name,
                           std::size_t max) -> std::optional<std::vector<std::uint8_t>> {
      auto it = binaries.find({key, name});
      // A binary value longer than the caller's max reads as missing, so a 65-byte palette gives
      // no colours.
      if (it == binaries.end() || it->second.size() > max) return std::nullopt;
      return it->second;
    };
    return s;
  }
};

// n bytes, each i × 16 + 1 cut to a byte: 01, 11, 21 … f1, then 01 again at i = 16.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 16 + 1);
  return v;
}

// The accent title appears only when ColorPrevalence is exactly 1 and AccentColor is present; the
// dword's lowest byte is red, so 0x12ABCDEF gives #efcdab and the top byte is dropped.
TEST(WindowLook, AccentTitleColour) {
  struct Case {
    std::optional<std::uint32_t> prevalence, colour;
    std::string accent;
  };
  for (const Case& c : std::vector<Case>{{1, 0xFFD47800, "#0078d4"},  // bytes 00 78 D4 FF, lowest first
                                         {1, 0x00000000, "#000000"},
                                         {1, 0x12ABCDEF, "#efcdab"},
                                         {0, 0xFFD47800, ""},
                                         {2, 0xFFD47800, ""},
                                         {std::nullopt, 0xFFD47800, ""},
                                         {1, std::nullopt, ""}}) {
    FakeSystem sys;
    if (c.prevalence) sys.dwords[{dwm_key, "ColorPrevalence"}] = *c.prevalence;
    if (c.colour) sys.dwords[{dwm_key, "AccentColor"}] = *c.colour;
    Look look = compute_look(sys.source());
    EXPECT_EQ(look.accent, c.accent) << c.prevalence.value_or(99) << " " << c.colour.value_or(0);
    // Without mica the backdrop is solid in every case.
    EXPECT_EQ(look.backdrop, "solid");
  }
  // Where Mica applies there is no accent title, whatever the values say.
  FakeSystem sys;
  sys.dwords[{dwm_key, "ColorPrevalence"}] = 1;
  sys.dwords[{dwm_key, "AccentColor"}] = 0xFFD47800;
  LookSource mica = sys.source();
  // The same values with mica set on the source give a mica backdrop and no accent.
  mica.mica = true;
  Look look = compute_look(mica);
  EXPECT_EQ(look.backdrop, "mica");
  EXPECT_EQ(look.accent, "");
}

// Each colour takes one whole 4-byte group and uses its first three bytes, seven at most: 28 bytes
// give 7, 27 give 6, 11 give 2, and 32 or 64 still give 7, while 65 exceed the read cap and give
// none.
TEST(WindowLook, AccentPalette) {
  struct Case {
    std::optional<std::size_t> bytes;
    std::size_t colours;
  };
  for (const Case& c : std::vector<Case>{{32, 7}, {28, 7}, {27, 6}, {11, 2}, {3, 0}, {0, 0}, {64, 7}, {65, 0},
                                         {std::nullopt, 0}}) {
    FakeSystem sys;
    if (c.bytes) sys.binaries[{accent_key, "AccentPalette"}] = counting(*c.bytes);
    Look look = compute_look(sys.source());
    // The palette is a comma-separated list, so the colour count is the commas plus one, or zero
    // for an empty string.
    std::size_t count = look.palette.empty() ? 0 : std::count(look.palette.begin(), look.palette.end(), ',') + 1;
    EXPECT_EQ(count, c.colours) << c.bytes.value_or(999);
  }
  FakeSystem sys;
  sys.binaries[{accent_key, "AccentPalette"}] = {0xA6, 0xD8, 0xFF, 0x00, 0x76, 0xB9, 0xED, 0x00, 0x42,
                                                  0x9C, 0xE3, 0x00, 0x00, 0x78, 0xD4, 0x00, 0x00, 0x5A};
  // 18 bytes make four whole groups; the trailing 00 5A is dropped and each group's fourth byte is
  // ignored.
  EXPECT_EQ(compute_look(sys.source()).palette, "#a6d8ff,#76b9ed,#429ce3,#0078d4");
}

// An AppsUseLightTheme of 0 gives the dark 0x202020, while 1, 2 or no value give the light
// 0xF3F3F3.
TEST(WindowLook, SolidBackground) {
  struct Case {
    std::optional<std::uint32_t> light;
    std::uint32_t colour;
  };
  for (const Case& c : std::vector<Case>{{0, 0x202020}, {1, 0xF3F3F3}, {2, 0xF3F3F3}, {std::nullopt, 0xF3F3F3}}) {
    FakeSystem sys;
    if (c.light) sys.dwords[{personalize_key, "AppsUseLightTheme"}] = *c.light;
    EXPECT_EQ(solid_background(sys.source()), c.colour) << c.light.value_or(99);
    // window_look takes the background from the same values that solid_background reads.
    fw::WindowOptions o = window_look(fw::WindowOptions{}, sys.source());
    EXPECT_EQ(o.background, c.colour);
    // The page is told the dark scheme exactly when the window is dark.
    EXPECT_EQ(o.dark, c.colour == 0x202020u);
  }
}

TEST(WindowLook, ScriptCarriesTheValues) {
  // The script declares the three values once, applies them to the document root at once, and
  // applies them again on each readystatechange.
  std::string script = look_script({"solid", "#0078d4", "#a6d8ff,#76b9ed"});
  for (const char* part : {"var backdrop = 'solid', accent = '#0078d4', palette = '#a6d8ff,#76b9ed';",
                           "window.__vornWindowsAccent = palette ? palette.split(',') : null;",
                           "var root = document.documentElement;", "if (!root) return;",
                           "root.dataset.backdrop = backdrop;", "if (accent) {",
                           "root.dataset.wintitle = 'accent';", "root.style.setProperty('--win-title', accent);",
                           "  apply();\n", "document.addEventListener('readystatechange', apply);"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // No palette: the page finds null, and no accent leaves the title alone.
  std::string plain = look_script({"solid", "", ""});
  // Empty values are still written as empty literals, which the script treats as no palette and no
  // accent.
  EXPECT_NE(plain.find("accent = '', palette = '';"), std::string::npos);
  // Values are text literals whatever they hold.
  std::string odd = look_script({"a'b\\c\nd", "", ""});
  // Quote, backslash and newline are escaped, so a value stays inside its literal: a'b\c, a
  // newline, then d becomes 'a\'b\\c\nd'.
  EXPECT_NE(odd.find("var backdrop = 'a\\'b\\\\c\\nd',"), std::string::npos) << odd;
}

TEST(WindowLook, WindowGetsScriptAndDataFolder) {
  FakeSystem sys;
  sys.dwords[{dwm_key, "ColorPrevalence"}] = 1;
  sys.dwords[{dwm_key, "AccentColor"}] = 0xFFD47800;
  fw::WindowOptions before;
  before.label = "vorn-7";
  before.title = "Vorn";
  // The local data folder is set for the whole process before window_look runs, which uses it for
  // the elevated folder.
  set_local_data_folder("/data/com.brevak.vornviewer");
  fw::WindowOptions o = window_look(before, sys.source());
  // The window's init script is exactly the look script for the same values.
  EXPECT_EQ(o.init_script, look_script(compute_look(sys.source())));
  EXPECT_EQ(o.label, "vorn-7");
  EXPECT_EQ(o.title, "Vorn");
  // An elevated copy (root here) keeps its web data apart from a normal copy's.
  EXPECT_EQ(o.data_folder, geteuid() == 0 ? "/data/com.brevak.vornviewer/Elevated" : "");
}

TEST(WindowLook, ValuesComeFromTheRegistryStandIn) {
  TempDir dir;
  EnvVar local("LOCALAPPDATA", dir.path());
  EnvVar theme("GTK_THEME", std::nullopt);
  EnvVar backend("GSETTINGS_BACKEND", "memory");
  platform::Registry& reg = user_registry();
  // The store file lies inside the temporary LOCALAPPDATA, so the registry starts empty for this
  // test.
  ASSERT_EQ(reg.store_path(), dir.path() + "/com.brevak.vornviewer/registry.json");
  LookSource src = registry_look_source();

  // An empty registry gives no accent, no palette and the light background.
  EXPECT_EQ(compute_look(src).accent, "");
  EXPECT_EQ(compute_look(src).palette, "");
  EXPECT_EQ(solid_background(src), 0xF3F3F3u);

  reg.set(dwm_key, "ColorPrevalence", platform::RegValue::dword(1));
  // A binary value under AccentColor is not read as a dword, so there is no accent yet.
  reg.set(dwm_key, "AccentColor", platform::RegValue::binary({0x00, 0x78, 0xD4, 0xFF}));  // not a REG_DWORD
  EXPECT_EQ(compute_look(src).accent, "");
  // The lower-case key and name write the same value that dwm_key and AccentColor read, and as a
  // dword it now gives the accent.
  reg.set("software\\microsoft\\windows\\dwm", "accentcolor", platform::RegValue::dword(0xFFD47800));
  EXPECT_EQ(compute_look(src).accent, "#0078d4");

  reg.set(accent_key, "AccentPalette", platform::RegValue::binary(counting(32)));
  // counting(32) gives groups 01 11 21 31, 41 51 61 71 and onward; the fifth starts again at 01,
  // since 16 × 16 + 1 wraps to 1, and only seven are read.
  EXPECT_EQ(compute_look(src).palette, "#011121,#415161,#8191a1,#c1d1e1,#011121,#415161,#8191a1");
  reg.set(accent_key, "AccentPalette", platform::RegValue::binary(counting(65)));  // too large to read
  EXPECT_EQ(compute_look(src).palette, "");
  // A text value under AccentPalette is not read as binary, so the palette stays empty.
  reg.set(accent_key, "AccentPalette", platform::RegValue::text("#0078d4"));
  EXPECT_EQ(compute_look(src).palette, "");

  // The text "0" is not a dword, so the background stays light.
  reg.set(personalize_key, "AppsUseLightTheme", platform::RegValue::text("0"));
  EXPECT_EQ(solid_background(src), 0xF3F3F3u);
  reg.set(personalize_key, "AppsUseLightTheme", platform::RegValue::dword(0));
  EXPECT_EQ(solid_background(src), 0x202020u);
}

}  // namespace
}  // namespace vorn
