// print_run, print_preview and pdf_to_chosen with a stand-in web view and printing system: the
// options a printer gets, the page ranges, the suggested file name, every outcome, the time
// limits, and the private folder that goes on every path.
#include "printing/print_jobs.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <mutex>

#include "commands/arguments.h"
#include "printing/print_state.h"
#include "unit/printing/pdf_maker.h"
#include "unit/printing/pdf_tools.h"
#include "unit/support.h"

namespace vorn {
namespace {

using namespace testing_support;
using Options = std::vector<std::pair<std::string, std::string>>;

fw::Call options_call(fw::Json options, const std::string& name = "print_run") {
  fw::Call c = json_call({{"options", std::move(options)}});
  c.name = name;
  return c;
}

TEST(PrintOptions, ReadWanted) {
  Wanted w = read_wanted(options_call(fw::Json::object()));
  EXPECT_EQ(w.device_name, "");
  EXPECT_FALSE(w.to_pdf || w.landscape || w.colour || w.collate || w.paper);
  EXPECT_EQ(w.copies, 0);

  w = read_wanted(options_call({{"deviceName", "office"}, {"toPdf", true}, {"sourceFile", true},
                                {"paper", {{"id", "ISOA4"}, {"w", 210000}, {"h", 297000}}}, {"landscape", true},
                                {"pageRanges", "1-3,5"}, {"copies", -2}, {"colour", true}, {"collate", true},
                                {"sides", "shortEdge"}, {"turn", {2, 0}}, {"unknown", "ignored"}}));
  EXPECT_EQ(w.device_name, "office");
  EXPECT_TRUE(w.to_pdf && w.source_file && w.landscape && w.colour && w.collate);
  EXPECT_EQ(w.paper, (Paper{"ISOA4", 210000, 297000}));
  EXPECT_EQ(w.page_ranges, "1-3,5");
  EXPECT_EQ(w.copies, -2);
  EXPECT_EQ(w.sides, "shortEdge");
  EXPECT_EQ(w.turn, (std::vector<std::uint64_t>{2, 0}));

  // The same record as an array in key order; missing values at the end take their defaults.
  w = read_wanted(options_call(fw::Json::array({"office", false, false, {"ISOA5", 148000, 210000}, true})));
  EXPECT_EQ(w.device_name, "office");
  EXPECT_EQ(w.paper, (Paper{"ISOA5", 148000, 210000}));
  EXPECT_TRUE(w.landscape);
  EXPECT_TRUE(read_wanted(options_call({{"paper", nullptr}})).paper == std::nullopt);
  EXPECT_EQ(read_wanted(options_call({{"paper", {"tiny", 1, 5000000}}})).paper, (Paper{"tiny", 1, 5000000}));
}

TEST(PrintOptions, WrongTypesAreArgumentErrors) {
  const std::pair<fw::Json, std::string> cases[] = {
      {fw::Json{{"copies", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {fw::Json{{"copies", 3000000000u}}, "invalid value: integer `3000000000`, expected i32"},
      {fw::Json{{"landscape", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {fw::Json{{"turn", {1, -1}}}, "invalid value: integer `-1`, expected usize"},
      {fw::Json{{"turn", 1}}, "invalid type: integer `1`, expected a sequence"},
      {fw::Json{{"paper", {{"id", "A4"}, {"w", 1}}}}, "missing field `h`"},
      {fw::Json{{"paper", {{"id", "A4"}, {"w", 1.5}, {"h", 2}}}}, "invalid type: floating point `1.5`, expected i64"},
      {fw::Json{{"paper", {"A4", 1}}}, "invalid length 2, expected struct Paper with 3 elements"},
      {fw::Json{{"sides", nullptr}}, "invalid type: null, expected a string"},
      {fw::Json("office"), "invalid type: string \"office\", expected struct Wanted"},
      {fw::Json::array({"a", false, false, nullptr, false, "", 0, false, false, "", {}, 1}),
       "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& [options, detail] : cases) {
    try {
      read_wanted(options_call(options));
      ADD_FAILURE() << "accepted " << options.dump();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.what(), "invalid args `options` for command `print_run`: " + detail) << options.dump();
    }
  }
}

TEST(PrintOptions, PageRanges) {
  using R = std::vector<PageRange>;
  const std::pair<const char*, std::optional<R>> cases[] = {
      {"", R{}},
      {"1-3,5", R{{1, 3}, {5, 5}}},
      {" 2 - 4 , 7- ", R{{2, 4}, {7, std::nullopt}}},
      {"-3", R{{1, 3}}},
      {"4-4", R{{4, 4}}},
      {"0", std::nullopt},
      {"3-1", std::nullopt},
      {"1-3-5", std::nullopt},
      {"1,,2", std::nullopt},
      {"1,", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"+2", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_page_ranges(text), want) << "'" << text << "'";

  R ranges = *parse_page_ranges("-2,4,6-");
  EXPECT_EQ(zero_based(ranges), (std::vector<std::pair<int, int>>{{0, 1}, {3, 3}, {5, INT_MAX}}));

  // What a printer is given: the same pages, ascending and merged, within the document.
  struct Printed {
    const char* text;
    std::size_t pages;
    std::optional<std::string> cups;
  };
  const Printed printed[] = {
      {"-2,4,6-", 9, "1-2,4,6-9"},
      {"2-20", 5, "2-5"},
      {"1,6", 5, std::nullopt},  // starts past the end
      {"4", 4, "4"},             // the last page itself
      {"4-", 4, "4"},
      {"2,4", 4, "2,4"},
      {"5", 4, std::nullopt},
      {"3,1", 5, "1,3"},
      {"1-3,2", 5, "1-3"},
      {"1,1,2", 5, "1-2"},
      {"7-,2-3,1", 9, "1-3,7-9"},
      {"4-6,1-5", 9, "1-6"},
      {"5,3-4,9-", 9, "3-5,9"},
  };
  for (const auto& p : printed) EXPECT_EQ(cups_page_ranges(*parse_page_ranges(p.text), p.pages), p.cups) << p.text;
}

// A sheet has sides from 1 micrometre to 5 m; any other is an argument error.
// Sides over any real sheet are refused; a side of 0 or less is read, and sets no size.
TEST(PrintOptions, PaperSidesOutsideAnyRealOneAreRefused) {
  auto error_for = [](const std::string& side) {
    return "invalid value: integer `" + side + "`, expected a paper side of at most 5000000 micrometres";
  };
  struct Case {
    fw::Json paper;
    std::string error;  // empty: read as it is
  };
  const Case cases[] = {
      {{{"id", "4A0"}, {"w", 1682000}, {"h", 2378000}}, ""},
      {{{"id", "banner"}, {"w", 5000000}, {"h", 5000000}}, ""},
      {{{"id", "speck"}, {"w", 1}, {"h", 1}}, ""},
      {{{"id", "flat"}, {"w", 210000}, {"h", -9000000000000}}, ""},
      {{{"id", "none"}, {"w", 0}, {"h", 297000}}, ""},
      {{{"id", "none"}, {"w", 210000}, {"h", 0}}, ""},
      {{{"id", "back"}, {"w", -210000}, {"h", 297000}}, ""},
      {{{"id", "wide"}, {"w", 5000001}, {"h", 297000}}, error_for("5000001")},
      {{{"id", "huge"}, {"w", 9000000000000}, {"h", 9000000000000}}, error_for("9000000000000")},
      {fw::Json::array({"tall", 210000, 9000000000000}), error_for("9000000000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paper.dump());
    for (const char* command : {"print_run", "print_preview"}) {
      try {
        Wanted w = read_wanted(options_call({{"paper", c.paper}}, command));
        EXPECT_EQ(c.error, "");
        EXPECT_TRUE(w.paper);
      } catch (const ArgumentError& e) {
        EXPECT_EQ(e.what(), "invalid args `options` for command `" + std::string(command) + "`: " + c.error);
      }
    }
  }
}

TEST(PrintOptions, OptionsForThePrintingSystem) {
  struct Case {
    Wanted wanted;
    Options want;
  };
  const Options grey_portrait = {{"multiple-document-handling", "separate-documents-uncollated-copies"},
                                 {"print-color-mode", "monochrome"},
                                 {"orientation-requested", "3"}};
  auto with_sides = [&](const char* sides) {
    Options o = grey_portrait;
    o.insert(o.begin() + 1, {"sides", sides});
    return o;
  };
  const Case cases[] = {
      {{}, grey_portrait},
      {{.copies = -1}, grey_portrait},
      {{.sides = "LongEdge"}, grey_portrait},  // case matters: the printer's default stays
      {{.sides = "simplex"}, with_sides("one-sided")},
      {{.sides = "longEdge"}, with_sides("two-sided-long-edge")},
      {{.sides = "duplexLongEdge"}, with_sides("two-sided-long-edge")},
      {{.sides = "shortEdge"}, with_sides("two-sided-short-edge")},
      {{.sides = "duplexShortEdge"}, with_sides("two-sided-short-edge")},
      {{.landscape = true, .copies = 3, .colour = true, .collate = true},
       {{"copies", "3"},
        {"multiple-document-handling", "separate-documents-collated-copies"},
        {"print-color-mode", "color"},
        {"orientation-requested", "4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cups_options(c.wanted), c.want);

  // Micrometres become the printing system's hundredths of a millimetre, halves rounded up.
  struct Size {
    std::int64_t w, h;
    std::optional<std::pair<int, int>> want;
  };
  const Size sizes[] = {
      {210000, 297000, std::pair{21000, 29700}},
      {215900, 279400, std::pair{21590, 27940}},
      {210004, 297005, std::pair{21000, 29701}},
      {210005, 296994, std::pair{21001, 29699}},
      {210014, 296995, std::pair{21001, 29700}},
      {5, 15, std::pair{1, 2}},
      {5000000, 5000000, std::pair{500000, 500000}},
      {210000, 0, std::nullopt},
      {-210000, 297000, std::nullopt},
  };
  for (const auto& s : sizes) EXPECT_EQ(cups_media_size(Paper{"any", s.w, s.h}), s.want) << s.w << " x " << s.h;
  EXPECT_EQ(cups_media_size(std::nullopt), std::nullopt);

  fw::PrintSetup s = print_setup({.paper = Paper{"ISOA4", 210000, 297000}, .landscape = true}, {});
  EXPECT_DOUBLE_EQ(s.paper_width_mm, 210.0);
  EXPECT_DOUBLE_EQ(s.paper_height_mm, 297.0);
  EXPECT_TRUE(s.landscape);
  EXPECT_EQ(print_setup({.paper = Paper{"bad", 210000, 0}}, {}).paper_width_mm, 0.0);
}

TEST(PrintOptions, TitleStem) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report.final.docx \xe2\x80\x94 Vorn", "Report.final"},
      {"notes \xe2\x80\x94 draft.txt \xe2\x80\x94 Vorn", "notes"},
      {"Plain title", "Plain title"},
      {"archive.tar.gz", "archive.tar"},
      {"", "document"},
      {".hidden \xe2\x80\x94 Vorn", "document"},
      {"a - b.txt", "a - b"},
  };
  for (const auto& [title, stem] : cases) EXPECT_EQ(title_stem(title), stem) << title;
  EXPECT_EQ(byte_array_json(std::string("\x00\x09\x0a\x63\xff", 5)), "[0,9,10,99,255]");
  EXPECT_EQ(byte_array_json(""), "[]");
}

// ---- the commands with a stand-in web view and printing system ------------------------------

class PrintCommands : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    pdf = testing_support::make_pdf({.pages = 4});
    auto& sys = st.printing.system;
    sys.window_exists = [](const std::string& label) { return label == "main"; };
    sys.window_title = [this](const std::string&) { return std::optional<std::string>(title); };
    sys.print_to_pdf = [this](const std::string& label, const fw::PrintSetup& setup, const std::string& path,
                              PrintDone done) {
      std::lock_guard lock(mu);
      setups.push_back(setup);
      folders.push_back(std::filesystem::path(path).parent_path().string());
      EXPECT_EQ(label, "main");
      switch (web_view) {
        case WebView::prints: write_text(path, pdf); done(fw::PrintEnd::done, ""); break;
        case WebView::writes_nothing: write_text(path, ""); done(fw::PrintEnd::done, ""); break;
        case WebView::gone: done(fw::PrintEnd::no_view, "the window is gone"); break;
        case WebView::fails: done(fw::PrintEnd::failed, "Invalid page range"); break;
        case WebView::lays_out_nothing: done(fw::PrintEnd::no_pages, "Invalid page range"); break;
        case WebView::silent: kept.push_back(std::move(done)); break;  // answers never
        case WebView::drops: break;
      }
    };
    sys.submit = [this](const platform::CupsJob& job, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mu);
      jobs.push_back(job);
      sent_bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return printer;
    };
    sys.dialog_folder = [](const std::string& label) { return "/the folder " + label + " shows"; };
    sys.save_dialog = [this](const fw::SaveDialogOptions& o, std::function<void(std::optional<std::string>)> answer) {
      EXPECT_EQ(o.owner, "main");
      EXPECT_EQ(o.title, "Save as PDF");
      EXPECT_EQ(o.folder, "/the folder main shows");
      suggested.push_back(o.name);
      EXPECT_EQ(o.filters.size(), 1u);
      EXPECT_EQ(o.filters.at(0).name, "PDF");
      EXPECT_EQ(o.filters.at(0).extensions, std::vector<std::string>{"pdf"});
      answer(chosen);
    };
  }
  void TearDown() override {
    // The private folder of every print is gone, whatever the outcome.
    for (const auto& f : folders) EXPECT_FALSE(exists(f)) << f;
    TempFolderTest::TearDown();
  }
  std::string call(const std::string& name, fw::Json options, const std::string& label = "main") {
    fw::Reply r = run(name, {{"options", std::move(options)}}, st, label);
    if (r.kind == fw::Reply::Kind::error) return "error: " + r.error;
    return r.text.empty() ? r.value.dump() : r.text;
  }

  enum class WebView { prints, writes_nothing, gone, fails, lays_out_nothing, silent, drops } web_view = WebView::prints;
  std::string pdf;
  std::string title = "Report.final.docx \xe2\x80\x94 Vorn";
  std::optional<std::string> chosen;
  platform::CupsSubmitted printer{platform::CupsSubmitted::Result::sent, "", 7};
  std::mutex mu;
  std::vector<fw::PrintSetup> setups;
  std::vector<std::string> folders, suggested;
  std::vector<PrintDone> kept;
  std::vector<platform::CupsJob> jobs;
  std::string sent_bytes;
};

TEST_F(PrintCommands, ToAPrinterAsOneJob) {
  EXPECT_EQ(call("print_run", {{"deviceName", "office"}, {"pageRanges", "2-"}, {"copies", 2}, {"sides", "longEdge"},
                               {"paper", {{"id", "ISOA4"}, {"w", 210000}, {"h", 297000}}}, {"turn", {0}}}),
            R"({"ok":true})");
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs[0];
  EXPECT_EQ(job.queue, "office");
  EXPECT_EQ(job.title, "Report.final.docx");
  EXPECT_EQ(job.document, "Report.final.pdf");
  EXPECT_EQ(job.media_size, (std::pair{21000, 29700}));
  // The page ranges go to the printing system, counted against the document's 4 pages.
  EXPECT_EQ(job.options, (Options{{"copies", "2"},
                                  {"multiple-document-handling", "separate-documents-uncollated-copies"},
                                  {"sides", "two-sided-long-edge"},
                                  {"print-color-mode", "monochrome"},
                                  {"orientation-requested", "3"},
                                  {"page-ranges", "2-4"}}));
  // Every page is printed into the PDF, which the printer gets unturned.
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_TRUE(setups[0].pages.empty());
  EXPECT_DOUBLE_EQ(setups[0].paper_height_mm, 297.0);
  EXPECT_EQ(sent_bytes, pdf);
}

// The printer gets the asked pages of the 4-page document, its last page included.
TEST_F(PrintCommands, PageRangesCountedAgainstTheDocument) {
  const std::pair<const char*, const char*> cases[] = {{"4", "4"}, {"3-", "3-4"}, {"4,1", "1,4"}, {"2-9", "2-4"}};
  for (const auto& [asked, sent] : cases) {
    SCOPED_TRACE(asked);
    jobs.clear();
    ASSERT_EQ(call("print_run", {{"deviceName", "office"}, {"pageRanges", asked}}), R"({"ok":true})");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].options.back(), (std::pair<std::string, std::string>{"page-ranges", sent}));
  }
}

TEST_F(PrintCommands, ToAPrinterOutcomes) {
  using Result = platform::CupsSubmitted::Result;
  struct Case {
    WebView web_view;
    platform::CupsSubmitted printer;
    fw::Json options;
    std::string answer;
  };
  const fw::Json office = {{"deviceName", "office"}};
  const Case cases[] = {
      {WebView::prints, {Result::unavailable, "Connection refused", 0}, office,
       R"({"ok":false,"reason":"That printer is not available."})"},
      {WebView::prints, {Result::refused, "", 0}, office, R"({"ok":false,"reason":"The printer refused the job."})"},
      {WebView::prints, {Result::refused, "Bad document", 0}, office,
       R"({"ok":false,"reason":"The printer refused the job: Bad document"})"},
      {WebView::gone, {}, office, R"({"ok":false,"reason":"the web view is not ready: the window is gone"})"},
      {WebView::fails, {}, office, R"({"ok":false,"reason":"the page could not be sent: Invalid page range"})"},
      {WebView::writes_nothing, {}, office, R"({"ok":false,"reason":"the page could not be sent: the PDF is empty"})"},
      {WebView::lays_out_nothing, {}, office,
       R"({"ok":false,"reason":"the page could not be sent: the paper is too small for the page to be laid out on it"})"},
      {WebView::drops, {}, office, R"({"ok":false,"reason":"The printer did not answer."})"},
      {WebView::prints, {}, {{"deviceName", "office"}, {"pageRanges", "x"}},
       R"({"ok":false,"reason":"the page could not be sent: the pages asked for are not a page range"})"},
      {WebView::prints, {}, {{"deviceName", "office"}, {"pageRanges", "5-6"}},
       R"({"ok":false,"reason":"the page could not be sent: the pages asked for are not a page range"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    web_view = c.web_view;
    printer = c.printer;
    EXPECT_EQ(call("print_run", c.options), c.answer);
  }
}

// A range is judged against the document's 4 pages alike whether it goes to a printer, to a
// saved PDF or to the preview: one starting past the last page prints nothing anywhere.
TEST_F(PrintCommands, PageRangesJudgedAlikeOnBothRoads) {
  const struct {
    const char* asked;
    bool fits;
  } cases[] = {{"4", true},  {"2-9", true}, {"4-", true}, {"-9", true},   {"1,4", true},
               {"5", false}, {"5-", false}, {"1,5", false}, {"5-9,2", false}, {"3,9-", false}};
  chosen = path("ranged.pdf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(call("print_run", {{"deviceName", "office"}, {"pageRanges", c.asked}}),
              c.fits ? R"({"ok":true})"
                     : R"({"ok":false,"reason":"the page could not be sent: the pages asked for are not a page range"})");
    EXPECT_EQ(call("print_run", {{"pageRanges", c.asked}}),
              c.fits ? R"({"ok":true,"saved":")" + *chosen + R"("})"
                     : R"({"ok":false,"reason":"That could not be turned into a PDF."})");
    EXPECT_EQ(call("print_preview", {{"pageRanges", c.asked}}) == "null", !c.fits);
    // What fits reaches the web view with the pages asked for.
    if (c.fits) {
      EXPECT_EQ(setups.back().pages, zero_based(*parse_page_ranges(c.asked)));
    }
  }
}

// A paper the page cannot be laid out on (the web view finds no page on it) says so.
TEST_F(PrintCommands, PaperTooSmallToLayOut) {
  web_view = WebView::lays_out_nothing;
  const fw::Json tiny = {{"id", "tiny"}, {"w", 10000}, {"h", 10000}};
  EXPECT_EQ(call("print_run", {{"deviceName", "office"}, {"paper", tiny}}),
            R"({"ok":false,"reason":"the page could not be sent: the paper is too small for the page to be laid out on it"})");
  EXPECT_EQ(call("print_preview", {{"paper", tiny}, {"pageRanges", "2"}}), "null");
  chosen = path("tiny.pdf");
  EXPECT_EQ(call("print_run", {{"paper", tiny}}), R"({"ok":false,"reason":"That could not be turned into a PDF."})");
  EXPECT_TRUE(jobs.empty());
}

TEST_F(PrintCommands, AbsurdPaperPrintsNothing) {
  const fw::Json huge = {{"id", "huge"}, {"w", 9000000000000}, {"h", 9000000000000}};
  const std::string detail =
      "invalid value: integer `9000000000000`, expected a paper side of at most 5000000 micrometres";
  EXPECT_EQ(call("print_run", {{"deviceName", "office"}, {"paper", huge}}),
            "error: invalid args `options` for command `print_run`: " + detail);
  EXPECT_EQ(call("print_preview", {{"paper", huge}}), "error: invalid args `options` for command `print_preview`: " + detail);
  EXPECT_TRUE(setups.empty());
  EXPECT_TRUE(jobs.empty());
}

TEST_F(PrintCommands, TimeLimits) {
  EXPECT_EQ(st.printing.limits.printer, std::chrono::seconds(180));
  EXPECT_EQ(st.printing.limits.pdf, std::chrono::seconds(60));
  // A web view that never answers: the wait ends at the limit (here at once), and an answer
  // that comes afterwards goes nowhere.
  st.printing.limits = {std::chrono::seconds(0), std::chrono::seconds(0)};
  web_view = WebView::silent;
  EXPECT_EQ(call("print_run", {{"deviceName", "office"}}), R"({"ok":false,"reason":"The printer did not answer."})");
  chosen = path("out.pdf");
  EXPECT_EQ(call("print_run", fw::Json::object()), R"({"ok":false,"reason":"That could not be turned into a PDF."})");
  EXPECT_EQ(call("print_preview", fw::Json::object()), "null");
  for (auto& done : kept) done(fw::PrintEnd::done, "");
  EXPECT_FALSE(exists(path("out.pdf")));
}

TEST_F(PrintCommands, SavingAPdf) {
  // No printer, or toPdf: the native dialog suggests the shown file's name.
  EXPECT_EQ(call("print_run", fw::Json::object()), R"({"ok":false,"reason":"cancelled"})");
  EXPECT_TRUE(setups.empty());  // nothing was printed for a cancelled dialog

  chosen = path("saved.pdf");
  write_text(*chosen, "old");
  EXPECT_EQ(call("print_run", {{"deviceName", "office"}, {"toPdf", true}, {"turn", {1}}}),
            R"({"ok":true,"saved":")" + *chosen + R"("})");
  std::string saved = read_text(*chosen);
  EXPECT_EQ(saved.substr(0, pdf.size()), pdf);
  EXPECT_EQ(rotations(*chosen, 4), "0,90,0,0");
  EXPECT_TRUE(jobs.empty());

  title = "";
  web_view = WebView::fails;
  EXPECT_EQ(call("print_run", fw::Json::object()), R"({"ok":false,"reason":"That could not be turned into a PDF."})");
  EXPECT_EQ(read_text(*chosen), saved);  // what was there stays

  web_view = WebView::prints;
  chosen = path("no-such-folder/x.pdf");
  EXPECT_EQ(call("print_run", fw::Json::object()),
            R"x({"ok":false,"reason":"That file could not be written: No such file or directory (os error 2)"})x");
  EXPECT_EQ(suggested, (std::vector<std::string>{"Report.final.pdf", "Report.final.pdf", "document.pdf", "document.pdf"}));
}

TEST_F(PrintCommands, Preview) {
  std::string answer = call("print_preview", {{"pageRanges", "2-3"}, {"landscape", true}});
  EXPECT_EQ(answer, byte_array_json(pdf));
  // The whole document, its pages counted, then the pages asked for.
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_TRUE(setups[0].pages.empty());
  EXPECT_EQ(setups[1].pages, (std::vector<std::pair<int, int>>{{1, 2}}));
  EXPECT_TRUE(setups[0].landscape && setups[1].landscape);

  // The pages turned as asked, read back from the answered bytes; a turn that cannot be made
  // (a page past the last) answers the PDF as it was.
  const std::pair<fw::Json, const char*> turns[] = {
      {{1}, "0,90,0,0"}, {{3}, "0,0,0,90"}, {{3, 0}, "90,0,0,90"}, {{4}, "0,0,0,0"}, {{9}, "0,0,0,0"}};
  for (const auto& [turn, want] : turns) {
    SCOPED_TRACE(turn.dump());
    std::string bytes;
    for (const auto& b : fw::Json::parse(call("print_preview", {{"turn", turn}}))) bytes.push_back(static_cast<char>(b.get<int>()));
    write_text(path("preview.pdf"), bytes);
    EXPECT_EQ(rotations(path("preview.pdf"), 4), want);
    if (std::string(want) == "0,0,0,0") {
      EXPECT_EQ(bytes, pdf);
    }
  }

  web_view = WebView::gone;
  EXPECT_EQ(call("print_preview", fw::Json::object()), "null");
  web_view = WebView::prints;
  EXPECT_EQ(call("print_preview", {{"pageRanges", "0-2"}}), "null");
  EXPECT_EQ(call("print_preview", fw::Json::object(), "vorn-9"), "error: window not found");
  EXPECT_EQ(call("print_run", fw::Json::object(), "vorn-9"), "error: window not found");
}

TEST_F(PrintCommands, PdfToChosen) {
  auto chosen_call = [&](fw::Json sheet) {
    fw::Reply r = run("pdf_to_chosen", {{"sheet", std::move(sheet)}}, st);
    return r.kind == fw::Reply::Kind::error ? "error: " + r.error : r.value.dump();
  };
  EXPECT_EQ(chosen_call(fw::Json::object()), R"({"ok":false,"reason":"cancelled"})");
  st.files.saving.chosen = path("sheet.pdf");
  EXPECT_EQ(chosen_call({{"landscape", true}, {"widthPt", 595.5}, {"heightPt", 842}, {"bare", false}, {"turn", {1}}}),
            R"({"ok":false,"reason":"not on this system"})");
  EXPECT_FALSE(st.files.saving.chosen);  // the remembered path is used up
  EXPECT_EQ(chosen_call({{"widthPt", "wide"}}),
            "error: invalid args `sheet` for command `pdf_to_chosen`: invalid type: string \"wide\", expected f64");
}

}  // namespace
}  // namespace vorn
