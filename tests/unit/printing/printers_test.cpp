// The printer list and each printer's capabilities as the page reads them: order, the locale's
// paper, the records' keys, the caches, and names that were not listed.
#include "printing/printers.h"

#include <gtest/gtest.h>

#include "printing/print_state.h"
#include "unit/support.h"

namespace vorn {
namespace {

using namespace testing_support;
using platform::CupsCapabilities;
using platform::CupsQueue;

// Each pair is a locale and the paper it must give. By these cases US, Puerto Rico, Mexico and
// Canada regions give letter in any letter case, with or without an encoding or @ modifier, while
// GB, DE, an empty string, C, POSIX, a bare language and a three-letter region such as USA all
// give A4.
TEST(PrinterPaper, FromTheLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", letter_paper}, {"EN-us", letter_paper}, {"es-pr", letter_paper},  {"fr-CA", letter_paper},
      {"en_US.UTF-8", letter_paper}, {"es_MX.utf8@x", letter_paper}, {"en-GB", a4_paper}, {"de-DE", a4_paper},
      {"", a4_paper},  {"C", a4_paper}, {"POSIX", a4_paper}, {"en", a4_paper}, {"en-USA", a4_paper},
  };
  // The locale is streamed into the failure message, so a failing case names itself.
  for (auto [locale, paper] : cases) EXPECT_EQ(paper_for_locale(locale), paper) << locale;
}

// By these checks LC_PAPER wins over LC_ALL, and LC_ALL wins over LANG. Each EnvVar restores its
// old value when it goes out of scope.
TEST(PrinterPaper, LocaleVariablesInOrder) {
  EnvVar paper("LC_PAPER", "en_US.UTF-8"), all("LC_ALL", "de_DE.UTF-8"), lang("LANG", "fr_CA.UTF-8");
  EXPECT_EQ(paper_locale(), "en_US.UTF-8");
  {
    // The inner EnvVars undo themselves at the closing brace, in reverse order, so the outer
    // values hold again after the block.
    EnvVar empty("LC_PAPER", "");  // an empty variable counts as unset
    EXPECT_EQ(paper_locale(), "de_DE.UTF-8");
    // de_DE gives A4, so default_paper follows whichever variable paper_locale chose.
    EXPECT_EQ(default_paper(), a4_paper);
    EnvVar no_all("LC_ALL", std::nullopt);
    EXPECT_EQ(paper_locale(), "fr_CA.UTF-8");
    // With LC_ALL removed, LANG's fr_CA is used, and a Canadian region gives letter.
    EXPECT_EQ(default_paper(), letter_paper);
  }
}

// Known media names map to the ids the page uses. An unknown name such as the om_ photo size comes
// back unchanged.
TEST(PrinterPaper, UsualNames) {
  EXPECT_EQ(paper_name("iso_a4_210x297mm"), "ISOA4");
  EXPECT_EQ(paper_name("na_letter_8.5x11in"), "NorthAmericaLetter");
  EXPECT_EQ(paper_name("om_small-photo_100x150mm"), "om_small-photo_100x150mm");
}

// Replaces the three system calls in the host state with lambdas. Each lambda records the request
// and answers from a member that the test sets before calling. list_queries, asked and opened then
// show how often the printing code reached the system.
class Printers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns `queues` as it stands at call time, so a test that changes it later can tell whether
    // the list was fetched again.
    st.printing.system.queues = [this]() -> std::optional<std::vector<CupsQueue>> {
      ++list_queries;
      return queues;
    };
    st.printing.system.capabilities = [this](const std::string& name) -> std::optional<CupsCapabilities> {
      asked.push_back(name);
      return caps;
    };
    // nullopt means the settings opened, and the command answers null. A string is passed back as
    // the command's error text.
    st.printing.system.open_settings = [this](const std::string& name) -> std::optional<std::string> {
      opened.push_back(name);
      return settings_error;
    };
  }
  // Runs a command through the dispatcher helper and flattens its reply. A failure becomes "error:
  // " plus the message; otherwise the reply's text is used, and if that is empty, the JSON value
  // is dumped.
  std::string call(const std::string& name, fw::Json args = fw::Json::object()) {
    fw::Reply r = run(name, std::move(args), st);
    if (r.kind == fw::Reply::Kind::error) return "error: " + r.error;
    return r.text.empty() ? r.value.dump() : r.text;
  }

  // en_CA makes every expected fallbackPaper NorthAmericaLetter whatever the machine's locale.
  // Being declared before st, it is set before the host state is built and restored only after the
  // state is destroyed.
  EnvVar paper{"LC_PAPER", "en_CA.UTF-8"};
  HostState st;
  std::optional<std::vector<CupsQueue>> queues;
  std::optional<CupsCapabilities> caps;
  std::optional<std::string> settings_error;
  int list_queries = 0;
  std::vector<std::string> asked, opened;
};

// The record of a listed printer whose capabilities were never read: display equals name, known is
// false, and every capability field holds its default.
std::string basic(const std::string& name, bool is_default) {
  return R"({"name":")" + name + R"(","display":")" + name + R"(","isDefault":)" + (is_default ? "true" : "false") +
         R"(,"known":false,"duplex":[],"colour":[],"collate":false,"maxCopies":1,"defPaper":"","papers":[]})";
}

// The default printer moves to the front, the others keep the system's order, and the queue with
// an empty name is dropped.
TEST_F(Printers, DefaultFirstThenTheSystemsOrder) {
  queues = {{{"beta", false}, {"alpha", false}, {"office", true}, {"", false}, {"zeta", false}}};
  std::string want = R"({"printers":[)" + basic("office", true) + "," + basic("beta", false) + "," +
                     basic("alpha", false) + "," + basic("zeta", false) + R"(],"fallbackPaper":"NorthAmericaLetter","native":false})";
  EXPECT_EQ(call("printers"), want);
  // Asked once per run: later changes are not seen.
  queues->push_back({"new", false});
  EXPECT_EQ(call("printers"), want);
  // One query served both calls, so the printer list is fetched once per host state.
  EXPECT_EQ(list_queries, 1);
}

TEST_F(Printers, OnePrinterAndNoDefault) {
  queues = {{{"solo", false}}};
  EXPECT_EQ(call("printers"), R"({"printers":[)" + basic("solo", false) +
                                  R"(],"fallbackPaper":"NorthAmericaLetter","native":false})");
}

// A failed list gives an empty printer array and is cached like a success. Later calls don't query
// again, and details for any name are null without asking for capabilities.
TEST_F(Printers, AFailedListIsEmptyAndNotAskedAgain) {
  queues = std::nullopt;
  std::string empty = R"({"printers":[],"fallbackPaper":"NorthAmericaLetter","native":false})";
  EXPECT_EQ(call("printers"), empty);
  queues = {{{"late", true}}};
  EXPECT_EQ(call("printers"), empty);
  EXPECT_EQ(call("printer_details", {{"name", "late"}}), "null");
  EXPECT_EQ(list_queries, 1);
  EXPECT_TRUE(asked.empty());
}

// Expected: colour drops "auto"; the repeated A4 entry, the custom_min size and the entry with no
// size are dropped; sizes are in micrometres, so 210 mm gives 210000 and 8.5 in × 25400 gives
// 215900; the unmapped photo size keeps its raw name.
TEST_F(Printers, DetailsFromTheCapabilities) {
  queues = {{{"office", true}, {"O'Brien", false}}};
  caps = CupsCapabilities{
      .sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"},
      .colour_modes = {"auto", "monochrome", "color"},
      .collated = true,
      .max_copies = 999,
      .media_default = "iso_a4_210x297mm",
      .media = {"iso_a4_210x297mm", "na_letter_8.5x11in", "custom_min_10x10mm", "om_photo_100x150mm",
                "iso_a4_210x297mm", "no-size-here"},
  };
  std::string want =
      R"({"name":"O'Brien","display":"O'Brien","isDefault":false,"known":true,)"
      R"("duplex":["OneSided","TwoSidedLongEdge","TwoSidedShortEdge"],"colour":["Monochrome","Color"],)"
      R"("collate":true,"maxCopies":999,"defPaper":"ISOA4","papers":[{"id":"ISOA4","w":210000,"h":297000},)"
      R"({"id":"NorthAmericaLetter","w":215900,"h":279400},{"id":"om_photo_100x150mm","w":100000,"h":150000}]})";
  EXPECT_EQ(call("printer_details", {{"name", "O'Brien"}}), want);
  // Read once; the cached record answers afterwards.
  caps = std::nullopt;
  EXPECT_EQ(call("printer_details", {{"name", "O'Brien"}}), want);
  EXPECT_EQ(asked, std::vector<std::string>{"O'Brien"});
}

TEST_F(Printers, DetailsEdges) {
  queues = {{{"office", true}, {"mono", false}}};
  // Not listed (case and spaces count): null without asking the system.
  for (const char* name : {"Office", "office ", "nobody"})
    EXPECT_EQ(call("printer_details", {{"name", name}}), "null") << name;
  // Lookup is exact-match against the list, so none of these names reached the capabilities call.
  EXPECT_TRUE(asked.empty());
  // A failed read answers null and is tried again next time.
  EXPECT_EQ(call("printer_details", {{"name", "office"}}), "null");
  EXPECT_EQ(call("printer_details", {{"name", "office"}}), "null");
  // Two requests show that a failed read is not cached, unlike a failed list.
  EXPECT_EQ(asked.size(), 2u);
  // Whatever cannot be read keeps the defaults; below 2 copies the printer makes one, from 2
  // on it makes as many as it says.
  const std::pair<int, int> copies[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}};
  for (auto [supported, shown] : copies) {
    caps = CupsCapabilities{.max_copies = supported};
    // Clearing the cache forces a fresh read, so each pass sees its own caps.
    st.printing.details.by_name.clear();
    EXPECT_EQ(call("printer_details", {{"name", "mono"}}),
              R"({"name":"mono","display":"mono","isDefault":false,"known":true,"duplex":[],"colour":[],)"
              R"("collate":false,"maxCopies":)" + std::to_string(shown) + R"(,"defPaper":"","papers":[]})")
        << supported;
  }
  // A non-string name fails argument parsing before any printer lookup.
  EXPECT_EQ(call("printer_details", {{"name", 5}}),
            "error: invalid args `name` for command `printer_details`: invalid type: integer `5`, expected a string");
}

// The name must match a listed printer exactly, trailing space included. After that, open_settings
// is called on every request: nullopt answers null, and a string becomes the error.
TEST_F(Printers, PreferencesOnlyForListedPrinters) {
  queues = {{{"office", true}}};
  EXPECT_EQ(call("printer_preferences", {{"name", "office "}}), "error: not a printer Vorn listed");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(call("printer_preferences", {{"name", "office"}}), "null");
  settings_error = "No such file or directory (os error 2)";
  EXPECT_EQ(call("printer_preferences", {{"name", "office"}}), "error: No such file or directory (os error 2)");
  EXPECT_EQ(opened, (std::vector<std::string>{"office", "office"}));
}

}  // namespace
}  // namespace vorn
