// Printing through the real program and a private CUPS server started here, with its own socket,
// configuration, spool and logs and queues that print into files: the printer list and its
// capabilities, a job with every wanted option, every line of a text whole on one page, the last
// page on a printer of two copies, the preview with a turned page, a paper too small and a range
// past the end, a PDF saved through the native dialog, the print sheet driven by clicks and keys,
// the sheet judging the pages by the host's own rule, and a server that has stopped.
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "e2e/harness.h"
#include "e2e/page_driver.h"
#include "e2e/private_cupsd.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

struct Tool {
  int status;
  std::string output;
};
Tool tool(const std::string& command) {
  Shell s = sh(command + " 2>&1");
  return {s.status, s.output};
}

// A line of pdfinfo's report ("Pages:", "Page size:").
std::string pdfinfo_line(const std::string& file, const std::string& key) {
  std::string out = tool("pdfinfo '" + file + "'").output;
  auto at = out.find(key);
  if (at == std::string::npos) return "";
  auto v = out.find_first_not_of(' ', at + key.size());
  return out.substr(v, out.find('\n', v) - v);
}

// A text of 400 numbered lines, several pages long when printed.
std::string long_text() {
  std::string text;
  for (int i = 1; i <= 400; ++i) text += "Line " + std::to_string(i) + " of the printed text\n";
  return text;
}

// The numbers of the text's lines ("Line N of the printed text") that pdftotext reads on each
// page of a PDF, in the order it reads them. A line cut by a page break is read on both pages.
std::vector<std::vector<int>> lines_by_page(const std::string& file) {
  static const std::regex numbered("Line ([0-9]+) of the printed text");
  std::vector<std::vector<int>> out;
  int pages = std::stoi("0" + pdfinfo_line(file, "Pages:"));
  for (int p = 1; p <= pages; ++p) {
    std::string page = std::to_string(p);
    std::string text = tool("pdftotext -f " + page + " -l " + page + " '" + file + "' -").output;
    std::vector<int> lines;
    for (std::sregex_iterator it(text.begin(), text.end(), numbered), end; it != end; ++it)
      lines.push_back(std::stoi((*it)[1]));
    out.push_back(lines);
  }
  return out;
}

// Whether the pages hold exactly the lines `first` to `last`, each whole on one page, in order,
// every page some of them.
testing::AssertionResult whole_lines(const std::vector<std::vector<int>>& pages, int first, int last) {
  std::string seen;
  std::vector<int> all;
  bool empty_page = false;
  for (const auto& page : pages) {
    seen += page.empty() ? " []" : " [" + std::to_string(page.front()) + "-" + std::to_string(page.back()) + "]";
    empty_page |= page.empty();
    all.insert(all.end(), page.begin(), page.end());
  }
  std::vector<int> want;
  for (int n = first; n <= last; ++n) want.push_back(n);
  if (pages.empty() || empty_page || all != want)
    return testing::AssertionFailure() << "lines " << first << "-" << last << " wanted, one after the other; pages hold"
                                       << seen << " (" << all.size() << " lines read)";
  return testing::AssertionSuccess();
}

// Waits for the page to show the opened file, then runs `body`.
std::string when_shown(const std::string& body) {
  return R"(
    for (let i = 0; i < 300 && !document.querySelector('.file-text'); i++) await new Promise((r) => setTimeout(r, 100));
  )" + body;
}

// The page saves a PDF's bytes it holds into a folder it has listed, for the test to read.
const char* const keep_pdf = R"(
    const keep = async (bytes, folder, name) => {
      await vorn.invoke('list_dir', { path: folder });
      return vorn.invoke('save_copy_in', new Uint8Array(bytes),
        { 'x-vorn-folder': encodeURIComponent(folder), 'x-vorn-name': encodeURIComponent(name), 'x-vorn-replace': '1' });
    };
)";

// ---- the tests ------------------------------------------------------------------------------

TEST(Printing, PrintersJobsAndPreview) {
  Cupsd cups;
  Sandbox box;
  std::string doc = box.write("docs/report.txt", long_text());
  box.write("kept/.keep", "");
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", cups.socket()}, {"LC_PAPER", "en_US.UTF-8"}},
                 .script = when_shown(std::string(keep_pdf) + R"(
    await log(await vorn.invoke('printers'));
    await log(await vorn.invoke('printer_details', { name: 'colour' }));
    await log(await vorn.invoke('printer_details', { name: 'mono' }));
    await log(await vorn.invoke('printer_details', { name: 'Colour' }));
    await log(await vorn.invoke('print_run', { options: {
      deviceName: 'colour', pageRanges: '2-3', copies: 2, collate: true, colour: true, sides: 'longEdge',
      landscape: true, paper: { id: 'ISOA4', w: 210000, h: 297000 } } }));
    const whole = await vorn.invoke('print_preview', { options: { paper: { id: 'ISOA4', w: 210000, h: 297000 } } });
    await log(await keep(whole, )" + Json(box.path("kept")).dump() + R"(, 'whole.pdf'));
    const turned = await vorn.invoke('print_preview', { options: {
      paper: { id: 'ISOA5', w: 148000, h: 210000 }, pageRanges: '1-3', turn: [1] } });
    await log(await keep(turned, )" + Json(box.path("kept")).dump() + R"(, 'turned.pdf'));
    await log(await vorn.invoke('print_run', { options: {
      deviceName: 'colour', paper: { id: 'tiny', w: 10000, h: 10000 } } }));
    await log(await vorn.invoke('print_preview', { options: { pageRanges: '1,999' } }));
  )")});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 10u) << v.stderr_text() << cups.log();

  // The default queue first, then the others in the server's order; the locale's paper.
  Json names = Json::array();
  for (const auto& p : r[0]["printers"]) names.push_back({p["name"], p["isDefault"], p["known"]});
  EXPECT_EQ(names, Json::parse(R"([["mono",true,false],["alpha",false,false],["colour",false,false]])"));
  EXPECT_EQ(r[0]["fallbackPaper"], "NorthAmericaLetter");
  EXPECT_EQ(r[0]["native"], false);

  EXPECT_EQ(r[1].dump(), Json::parse(R"({"name":"colour","display":"colour","isDefault":false,"known":true,
      "duplex":["OneSided","TwoSidedLongEdge","TwoSidedShortEdge"],"colour":["Monochrome","Color"],"collate":true,
      "maxCopies":9999,"defPaper":"ISOA4","papers":[{"id":"ISOA4","w":210000,"h":297000},
      {"id":"NorthAmericaLetter","w":215900,"h":279400},{"id":"ISOA5","w":148000,"h":210000}]})").dump());
  EXPECT_EQ(r[2]["duplex"], Json({"OneSided"}));
  EXPECT_EQ(r[2]["colour"], Json({"Monochrome"}));
  EXPECT_EQ(r[2]["defPaper"], "NorthAmericaLetter");
  EXPECT_EQ(r[2]["papers"], Json::parse(R"([{"id":"NorthAmericaLetter","w":215900,"h":279400},
      {"id":"NorthAmericaLegal","w":215900,"h":355600}])"));
  EXPECT_EQ(r[3], nullptr);  // names are compared exactly

  // One job carrying every wanted option, its document the whole text in landscape A4.
  EXPECT_EQ(r[4], Json({{"ok", true}}));
  auto jobs = cups.completed("colour", 1);
  ASSERT_EQ(jobs.size(), 1u) << cups.log();
  auto attrs = cups.job_attributes(jobs[0]);
  EXPECT_EQ(attrs["job-name"], "report.txt");
  EXPECT_EQ(attrs["copies"], "2");
  EXPECT_EQ(attrs["multiple-document-handling"], "separate-documents-collated-copies");
  EXPECT_EQ(attrs["sides"], "two-sided-long-edge");
  EXPECT_EQ(attrs["print-color-mode"], "color");
  EXPECT_EQ(attrs["orientation-requested"], "landscape");
  EXPECT_EQ(attrs["media"], "iso_a4_210x297mm");
  EXPECT_EQ(attrs["document-format-supplied"], "application/pdf");
  std::string spooled = cups.spooled(jobs[0]);
  EXPECT_EQ(pdfinfo_line(spooled, "Page size:"), "842 x 595 pts (A4)");
  int whole_pages = std::stoi(pdfinfo_line(spooled, "Pages:"));
  EXPECT_GT(whole_pages, 3);
  EXPECT_EQ(attrs["page-ranges"], "2-3");
  // The server printed the second and third pages (the copies are the printer's to make).
  std::string printed = cups.out("colour");
  EXPECT_EQ(tool("qpdf --check '" + printed + "'").status, 0);
  std::string text = tool("pdftotext -layout '" + printed + "' -").output;
  std::string first_text = tool("pdftotext -f 1 -l 1 '" + spooled + "' -").output;
  EXPECT_EQ(pdfinfo_line(printed, "Pages:"), "2");
  EXPECT_EQ(text.find("Line 1 of"), std::string::npos) << "the first page was printed";
  EXPECT_NE(first_text.find("Line 1 of"), std::string::npos);
  // No line is cut by a page break: each stands whole on one page, and the printed pages hold
  // exactly the lines of the document's second and third.
  auto sent = lines_by_page(spooled);
  EXPECT_TRUE(whole_lines(sent, 1, 400));
  if (sent.size() > 2 && !sent[1].empty() && !sent[2].empty()) {
    EXPECT_TRUE(whole_lines(lines_by_page(printed), sent[1].front(), sent[2].back()));
  }

  // The preview: the whole document, not the part on screen, on the asked paper.
  ASSERT_EQ(r[5]["ok"], true) << r[5];
  std::string whole = box.path("kept/whole.pdf");
  EXPECT_EQ(tool("qpdf --check '" + whole + "'").status, 0);
  EXPECT_EQ(pdfinfo_line(whole, "Page size:"), "595 x 842 pts (A4)");
  std::string all_text = tool("pdftotext '" + whole + "' -").output;
  EXPECT_NE(all_text.find("Line 1 of"), std::string::npos);
  EXPECT_NE(all_text.find("Line 400 of"), std::string::npos);
  EXPECT_GT(std::stoi(pdfinfo_line(whole, "Pages:")), 3);
  EXPECT_TRUE(whole_lines(lines_by_page(whole), 1, 400));

  // Three pages of A5, the second turned.
  ASSERT_EQ(r[6]["ok"], true) << r[6];
  std::string turned = box.path("kept/turned.pdf");
  EXPECT_EQ(tool("qpdf --check '" + turned + "'").status, 0);
  EXPECT_EQ(pdfinfo_line(turned, "Pages:"), "3");
  EXPECT_EQ(pdfinfo_line(turned, "Page size:"), "420 x 595 pts (A5)");
  Tool rotations = tool("pdfinfo -f 1 -l 3 '" + turned + "' | grep ' rot:' | tr -s ' ' | cut -d' ' -f4 | tr '\\n' ,");
  EXPECT_EQ(rotations.output, "0,90,0,");
  // The page object as mutool reads it carries the turn.
  Tool page2 = tool("mutool show '" + turned + "' pages/2");
  EXPECT_NE(page2.output.find("/Rotate 90"), std::string::npos) << page2.output;

  // A paper the page cannot be laid out on says so; a range past the last page makes no preview,
  // as it sends nothing to a printer.
  EXPECT_EQ(r[7], Json({{"ok", false},
                        {"reason", "the page could not be sent: the paper is too small for the page to be laid out on it"}}));
  EXPECT_EQ(r[8], nullptr);
  EXPECT_EQ(cups.completed("colour", 1).size(), 1u);
}

// The number of the first text line on each page of a PDF, 0 for a page without one.
std::vector<int> first_lines(const std::string& file) {
  std::vector<int> out;
  for (const auto& page : lines_by_page(file)) out.push_back(page.empty() ? 0 : page.front());
  return out;
}

TEST(Printing, PageRangesInAnyOrderPrintTheirPages) {
  Cupsd cups;
  Sandbox box;
  std::string doc = box.write("docs/report.txt", long_text());
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", cups.socket()}},
                 .script = when_shown(R"(
    await log(await vorn.invoke('print_run', { options: { deviceName: 'alpha', pageRanges: '3,1' } }));
    await log(await vorn.invoke('print_run', { options: { deviceName: 'colour', pageRanges: '1-3,2' } }));
  )")});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text() << cups.log();
  ASSERT_EQ(r[0], Json({{"ok", true}})) << cups.log();
  ASSERT_EQ(r[1], Json({{"ok", true}})) << cups.log();

  // Each queue printed exactly the asked pages of the whole document it was sent, in order
  // (the server lists "1,3" as the ranges 1-1 and 3-3).
  struct Queue {
    std::string name, ranges;
    std::vector<int> pages;
  } queues[] = {{"alpha", "1-1,3-3", {1, 3}}, {"colour", "1-3", {1, 2, 3}}};
  for (const auto& q : queues) {
    SCOPED_TRACE(q.name);
    auto jobs = cups.completed(q.name, 1);
    ASSERT_EQ(jobs.size(), 1u) << cups.log();
    EXPECT_EQ(cups.job_attributes(jobs[0])["page-ranges"], q.ranges);
    std::vector<int> whole = first_lines(cups.spooled(jobs[0])), want;
    ASSERT_GT(whole.size(), 3u);
    for (int p : q.pages) want.push_back(whole[p - 1]);
    EXPECT_EQ(first_lines(cups.out(q.name)), want);
  }
}

TEST(Printing, TheLastPageOnAPrinterOfTwoCopies) {
  Cupsd cups(2);
  Sandbox box;
  std::string doc = box.write("docs/report.txt", long_text());
  box.write("kept/.keep", "");
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", cups.socket()}},
                 .script = when_shown(std::string(keep_pdf) + R"(
    await log(await vorn.invoke('printer_details', { name: 'colour' }));
    const letter = { id: 'NorthAmericaLetter', w: 215900, h: 279400 };
    const whole = await vorn.invoke('print_preview', { options: { paper: letter } });
    await log(await keep(whole, )" + Json(box.path("kept")).dump() + R"(, 'whole.pdf'));
    // The page objects of the PDF the printer will get, the same document on the same paper.
    const text = new TextDecoder('latin1').decode(new Uint8Array(whole));
    const last = (text.match(/\/Type\s*\/Page(?![A-Za-z])/g) || []).length;
    await log(last);
    await log(await vorn.invoke('print_run', { options: {
      deviceName: 'colour', pageRanges: String(last), copies: 2, paper: letter } }));
  )")});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 5u) << v.stderr_text() << cups.log();

  // The server allows two copies: the sheet offers two.
  EXPECT_EQ(r[0]["maxCopies"], 2) << r[0];

  // The document's last page, asked for by its number, is printed, in the two copies asked.
  ASSERT_EQ(r[1]["ok"], true) << r[1];
  std::vector<int> whole = first_lines(box.path("kept/whole.pdf"));
  ASSERT_GT(whole.size(), 1u);
  ASSERT_EQ(r[2], whole.size()) << "the pages counted by the script";
  ASSERT_EQ(r[3], Json({{"ok", true}})) << cups.log();
  auto jobs = cups.completed("colour", 1);
  ASSERT_EQ(jobs.size(), 1u) << cups.log();
  auto attrs = cups.job_attributes(jobs[0]);
  EXPECT_EQ(attrs["page-ranges"], std::to_string(whole.size()) + "-" + std::to_string(whole.size()));
  EXPECT_EQ(attrs["copies"], "2");
  EXPECT_EQ(first_lines(cups.spooled(jobs[0])), whole);
  EXPECT_EQ(first_lines(cups.out("colour")), std::vector<int>{whole.back()});
}

// Clicks the file head's Print where the script said it is (at "shown", its `print`); what the
// script tells of the sheet then (at "sheet"), or what it logged instead.
Json click_print(const Viewer& v, const std::string& window) {
  Json shown = wait_at(v, "shown");
  if (!shown.contains("print")) return shown;
  click(window, shown["print"]);
  return wait_at(v, "sheet");
}

// Answers the native save dialog with `path`, typing it again until the dialog takes it: keys
// that reach it before it is ready are lost.
void answer_save_dialog(const std::string& path) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::string dialog = shown_window("^Save as PDF$");
    ASSERT_FALSE(dialog.empty()) << "no save dialog";
    sh("xdotool windowfocus --sync " + dialog);
    keys("ctrl+a");
    type(path);
    keys("Return");
    if (window_gone("^Save as PDF$", 20s)) return;
  }
  FAIL() << "the save dialog did not take the path";
}

TEST(Printing, SavedAsPdfThroughTheDialog) {
  Cupsd cups;
  Sandbox box;
  std::string doc = box.write("docs/notes.v2.txt", long_text());
  std::string target = box.path("out/notes.pdf");
  box.write("out/.keep", "");
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", cups.socket()}},
                 .script = when_shown(R"(
    await log('asking');
    await log(await vorn.invoke('print_run', { options: {
      deviceName: 'colour', toPdf: true, landscape: true, pageRanges: '2-4',
      paper: { id: 'ISOA5', w: 148000, h: 210000 } } }));
  )")});
  ASSERT_TRUE(v.wait_for([&] { return !v.results().empty(); }, 60s)) << v.stderr_text();
  answer_save_dialog(target);
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  EXPECT_EQ(r[1], Json({{"ok", true}, {"saved", target}}));
  EXPECT_EQ(tool("qpdf --check '" + target + "'").status, 0);
  EXPECT_EQ(pdfinfo_line(target, "Pages:"), "3");
  EXPECT_EQ(pdfinfo_line(target, "Page size:"), "595 x 420 pts (A5)");
  std::string text = tool("pdftotext '" + target + "' -").output;
  EXPECT_NE(text.find(" of the printed text"), std::string::npos);
  EXPECT_EQ(text.find("Line 1 of"), std::string::npos) << "the first page is not among 2-4";
  auto pages = lines_by_page(target);
  if (!pages.empty() && !pages.front().empty() && !pages.back().empty()) {
    EXPECT_TRUE(whole_lines(pages, pages.front().front(), pages.back().back()));
  }
  // Nothing went to a printer, and the private folders are gone.
  EXPECT_FALSE(fs::exists(cups.out("colour")));
  EXPECT_EQ(names_in(box.path("tmp/vorn-scratch-" + std::to_string(v.pid()))), std::vector<std::string>{});
}

TEST(Printing, TheSheetSavesTheChosenPagesAsAPdf) {
  Cupsd cups;
  Sandbox box;
  std::string doc = box.write("docs/report.txt", long_text());
  std::string target = box.path("out/report.pdf");
  box.write("out/.keep", "");
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", cups.socket()}, {"LC_PAPER", "de_DE.UTF-8"}},
                 .script = std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('print-sheet');
    await waitFor(() => document.querySelector('.file-text'), 'the file');
    await at('shown', () => ({ print: rect('#print') }));
    await waitFor(() => sheet.open && sheet.dataset.preview === 'drawn', 'the sheet and its preview');
    const labels = [...sheet.querySelectorAll('#print-printer-list label')];
    await at('sheet', () => ({
      printers: labels.map((l) => l.textContent.trim()),
      chosen: sheet.querySelector('input[name="print-printer"]:checked').value,
      papers: [...$('print-paper').options].map((o) => o.textContent),
      caption: $('print-preview-status').textContent,
      pdf: rect(labels[labels.length - 1]),
    }));
    // A PDF file has no copies, sides or colours: the sheet is shorter then. Each preview
    // prints the page, which is laid out for paper while that runs, the sheet left out of it:
    // a click then finds no sheet, so the next one waits for the new preview.
    await waitFor(() => sheet.querySelector('input[name="print-printer"]:checked').value === '' &&
                        $('print-printer-only').hidden && sheet.dataset.preview === 'drawn',
                  () => 'Save as PDF chosen and its preview drawn; seen ' + sheet.dataset.preview);
    await at('pdf', () => ({ landscape: rect('#print-landscape') }));
    // Landscape redraws the preview and may move the fields below it: measure the pages field
    // once that is done, and type only once it has the keyboard, as a person would.
    await waitFor(() => $('print-landscape').checked && sheet.dataset.preview === 'drawn',
                  () => 'landscape drawn; seen ' + JSON.stringify([$('print-landscape').checked, sheet.dataset.preview]));
    await at('landscape', () => ({ pages: rect('#print-pages') }));
    await waitFor(() => document.activeElement === $('print-pages'), 'the pages field focused');
    await at('typing');
    // Each key starts a preview, during which the field is out of the layout: a key that
    // comes then can be lost (as seen on a busy machine), so the next key waits for the
    // preview of the text so far.
    for (const typed of ['2', '2-']) {
      await waitFor(() => $('print-pages').value === typed && sheet.dataset.preview === 'drawn',
                    () => 'the preview of ' + typed + '; seen ' + JSON.stringify([$('print-pages').value, sheet.dataset.preview]));
      await at('typed ' + typed);
    }
    await waitFor(() => sheet.querySelector('input[name="print-printer"]:checked').value === '' &&
                        $('print-landscape').checked && $('print-pages').value === '2-3' &&
                        sheet.dataset.preview === 'drawn' && $('print-preview-status').textContent === '2 pages',
                  () => 'the preview of pages 2-3 in landscape; seen ' + JSON.stringify([
                    sheet.querySelector('input[name="print-printer"]:checked').value, $('print-landscape').checked,
                    $('print-pages').value, sheet.dataset.preview, $('print-preview-status').textContent]));
    await at('preview', () => ({ canvas: rect('#print-preview'), run: rect('#print-run'), button: $('print-run').textContent,
                          paper: $('print-paper').selectedOptions[0].textContent }));
    await waitFor(() => !sheet.open && $('save-status').textContent.startsWith('Saved'), 'the saved PDF');
    await at('saved', () => ({ status: $('save-status').textContent }));
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();

  // The default printer first, its own papers from its details; a PDF file is offered too.
  Json sheet = click_print(v, window);
  ASSERT_TRUE(sheet.contains("printers")) << sheet << v.stderr_text();
  EXPECT_EQ(sheet["printers"], Json({"mono (default)", "alpha", "colour", "Save as PDF"}));
  EXPECT_EQ(sheet["chosen"], "mono");
  EXPECT_EQ(sheet["papers"], Json({"Letter (215.9 \u00d7 279.4 mm)", "Legal (215.9 \u00d7 355.6 mm)"}));
  EXPECT_NE(sheet["caption"].get<std::string>().find(" pages"), std::string::npos) << sheet;

  click(window, sheet["pdf"]);
  Json pdf = wait_at(v, "pdf");
  ASSERT_TRUE(pdf.contains("landscape")) << pdf << v.stderr_text();
  click(window, pdf["landscape"]);
  Json landscape = wait_at(v, "landscape");
  ASSERT_TRUE(landscape.contains("pages")) << landscape << v.stderr_text();
  click(window, landscape["pages"]);
  ASSERT_EQ(wait_at(v, "typing").value("at", ""), "typing") << v.stderr_text();
  type("2");
  ASSERT_EQ(wait_at(v, "typed 2").value("at", ""), "typed 2") << v.stderr_text();
  type("-");
  ASSERT_EQ(wait_at(v, "typed 2-").value("at", ""), "typed 2-") << v.stderr_text();
  type("3");

  // The preview is the first chosen page, on the paper kept from the printer, turned.
  Json preview = wait_at(v, "preview");
  ASSERT_TRUE(preview.contains("canvas")) << preview << v.stderr_text();
  EXPECT_EQ(preview["button"], "Save");
  EXPECT_EQ(preview["paper"], "Letter (215.9 \u00d7 279.4 mm)");
  const Json& c = preview["canvas"];
  int cw = c[2], ch = c[3];
  EXPECT_GT(cw, ch) << c;
  EXPECT_NEAR(static_cast<double>(cw) / ch, 279.4 / 215.9, 0.03) << c;
  Screenshot shot = screenshot();
  Point o = window_origin(window);
  int white = 0, dark = 0;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      int b = brightness(shot.at(o.x + c[0].get<int>() + x, o.y + c[1].get<int>() + y));
      white += b > 235;
      dark += b < 120;
    }
  EXPECT_GT(white, cw * ch * 8 / 10) << "a page is mostly paper";
  EXPECT_GT(dark, 200) << "and it has text on it";

  click(window, preview["run"]);
  answer_save_dialog(target);
  Json saved = wait_at(v, "saved");
  EXPECT_EQ(saved["status"], "Saved to " + target) << saved << v.stderr_text();

  // The file holds exactly the chosen pages, on landscape Letter, and nothing went to a printer.
  EXPECT_EQ(tool("qpdf --check '" + target + "'").status, 0);
  EXPECT_EQ(pdfinfo_line(target, "Pages:"), "2");
  EXPECT_EQ(pdfinfo_line(target, "Page size:"), "792 x 612 pts (letter)");
  std::string text = tool("pdftotext -layout '" + target + "' -").output;
  EXPECT_NE(text.find(" of the printed text"), std::string::npos);
  EXPECT_EQ(text.find("Line 1 of"), std::string::npos) << "the first page is not among 2-3";
  EXPECT_EQ(text.find("Save as PDF"), std::string::npos) << "the sheet is not printed";
  auto pages = lines_by_page(target);
  if (!pages.empty() && !pages.front().empty() && !pages.back().empty()) {
    EXPECT_TRUE(whole_lines(pages, pages.front().front(), pages.back().back()));
  }
  EXPECT_FALSE(fs::exists(cups.out("mono")));
}

// The sheet judges the pages by the host's own rule: for every text of a table, the sheet refuses
// it exactly when the host's preview does, and says what is wrong. The table holds the forms
// the host takes and the ones it does not, spaces and other blanks, its limits, and pages past
// the last of this document.
TEST(Printing, TheSheetJudgesThePagesAsTheHostDoes) {
  Sandbox box;
  std::string doc = box.write("docs/report.txt", long_text());
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", box.path("no-printing.sock")}},
                 .script = when_shown(R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('print-sheet');
    const status = $('print-pages-status');
    // Judged: refused with a message, or the preview made or failed.
    const settled = () => sheet.open && (status.classList.contains('error') ||
                                         /^(drawn|failed|refused)$/.test(sheet.dataset.preview || ''));
    printSheet.show();
    await until(settled, 'the first preview');
    const count = parseInt($('print-preview-status').textContent, 10);
    const paper = JSON.parse($('print-paper').value);
    const texts = ['1,3-2', String(count + 3), String(count), count + '-' + (count + 5), (count + 1) + '-', '-2', '2-',
      ' 1 - 2 , 3', '1 2', '1,,2', '1,', '1-2-3', '-', '+1', '1a', '0', '0-2', '2147483647', '2147483648', '007',
      '\t2', '\uff12', '1\u00a02', '3,1', '1-3,2', ''];
    const judged = [];
    for (const text of texts) {
      setStatus(status, '');
      $('print-pages').value = text;
      $('print-pages').dispatchEvent(new Event('input'));
      await until(settled, 'the sheet judging ' + JSON.stringify(text));
      const host = await vorn.invoke('print_preview', { options: { paper, landscape: false, pageRanges: text } });
      judged.push([text, status.classList.contains('error') ? 'refused' : sheet.dataset.preview, host !== null,
                   status.textContent]);
    }
    await log({ count, judged });
  )")});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 2u) << v.stderr_text();
  const int count = r[0]["count"];
  ASSERT_GT(count, 3) << r[0];
  std::map<std::string, std::string> said;
  for (const Json& c : r[0]["judged"]) {
    const std::string text = c[0], state = c[1], message = c[3];
    said[text] = message;
    EXPECT_EQ(state != "refused", c[2].get<bool>()) << "the sheet and the host differ on \"" << text << "\": " << message;
    if (state != "refused") {
      EXPECT_EQ(state, "drawn") << text;
    }
    EXPECT_EQ(message.empty(), state != "refused") << text;
  }
  const std::string past = std::to_string(count + 3);
  EXPECT_EQ(said["1,3-2"], "3-2 runs backwards: write 2-3.");
  EXPECT_EQ(said[past], "There is no page " + past + ": the last is page " + std::to_string(count) + ".");
  EXPECT_EQ(said[std::to_string(count + 1) + "-"],
            "There is no page " + std::to_string(count + 1) + ": the last is page " + std::to_string(count) + ".");
  EXPECT_EQ(said["0"], "Pages count from 1.");
  EXPECT_EQ(said["2147483648"], "There is no page 2147483648.");
  EXPECT_EQ(said["1-2-3"], "Write pages like 1-3, 5.");
  EXPECT_EQ(said[" 1 - 2 , 3"], "");
}

// The user writes pages that will be refused, one running backwards and one past the last page:
// the sheet says what is wrong when Save is clicked or Enter pressed, and no dialog opens.
TEST(Printing, PagesThatWillBeRefusedOpenNoDialog) {
  Sandbox box;
  std::string doc = box.write("docs/report.txt", long_text());
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", box.path("no-printing.sock")}},
                 .script = std::string(page_helpers) + R"(
    const $ = (id) => document.getElementById(id);
    const sheet = $('print-sheet');
    const settled = () => sheet.open && /^(drawn|failed|refused)$/.test(sheet.dataset.preview || '');
    await waitFor(() => document.querySelector('.file-text'), 'the file');
    await at('shown', () => ({ print: rect('#print') }));
    await waitFor(() => settled() && sheet.dataset.preview === 'drawn', 'the sheet and its preview');
    const count = parseInt($('print-preview-status').textContent, 10);
    await at('sheet', () => ({ pages: rect('#print-pages'), run: rect('#print-run'), count }));
    await waitFor(() => document.activeElement === $('print-pages'), 'the pages field focused');
    // Each key may start a preview, while which the field is out of the layout: the next key
    // waits for it.
    let tries = 0;
    for (const wanted of ['3-2', String(count + 3)]) {
      for (let n = 1; n <= wanted.length; n++) {
        const typed = wanted.slice(0, n);
        await waitFor(() => $('print-pages').value === typed && settled(),
                      () => 'the sheet judging ' + typed + '; seen ' + JSON.stringify([$('print-pages').value, sheet.dataset.preview]));
        await at('typed ' + wanted + ' ' + typed);
      }
      // Save clicked, then Enter in the field: each judged with the button free again, and the
      // message there.
      for (const how of ['click', 'enter']) {
        const mine = ++tries;
        let started = false;
        const watch = new MutationObserver(() => { if ($('print-run').disabled) started = true; });
        watch.observe($('print-run'), { attributes: true });
        if (how === 'enter') $('print-pages').focus();
        await at('run ' + mine, { how });
        await waitFor(() => started && !$('print-run').disabled, 'the sheet judging the pages on ' + how);
        watch.disconnect();
        await log({ judged: mine, message: $('print-pages-status').textContent, status: $('print-status').textContent,
                    open: sheet.open });
      }
      $('print-pages').select();
      await at('selected ' + wanted);
      await waitFor(() => $('print-pages').value === '' && settled(), 'the field emptied');
      await at('emptied ' + wanted);
    }
  )"});
  std::string window = program_window(v);
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  Json sheet = click_print(v, window);
  ASSERT_TRUE(sheet.contains("pages")) << sheet << v.stderr_text();
  const int count = sheet["count"];
  click(window, sheet["pages"]);

  int tries = 0;
  for (const std::string& wanted : {std::string("3-2"), std::to_string(count + 3)}) {
    for (std::size_t n = 1; n <= wanted.size(); ++n) {
      type(wanted.substr(n - 1, 1));
      Json typed = wait_at(v, "typed " + wanted + " " + wanted.substr(0, n));
      ASSERT_TRUE(typed.contains("at")) << typed << v.stderr_text();
    }
    for (const std::string how : {"click", "enter"}) {
      ++tries;
      Json run = wait_at(v, "run " + std::to_string(tries));
      ASSERT_TRUE(run.contains("how")) << run << v.stderr_text();
      if (how == "click") {
        click(window, sheet["run"]);
      } else {
        keys("Return");
      }
      // Judged, or a dialog came instead.
      Json judged;
      ASSERT_TRUE(wait_until([&] {
        for (const Json& r : v.results())
          if (r.is_object() && r.value("judged", 0) == tries) judged = r;
        return !judged.is_null() || !windows_named("^Save as PDF$").empty();
      })) << v.stderr_text();
      EXPECT_TRUE(windows_named("^Save as PDF$").empty()) << "a dialog opened for " << wanted;
      ASSERT_TRUE(judged.is_object()) << wanted;
      EXPECT_EQ(judged["message"], wanted == "3-2" ? "3-2 runs backwards: write 2-3."
                                                     : "There is no page " + wanted + ": the last is page " +
                                                           std::to_string(count) + ".")
          << how;
      EXPECT_EQ(judged["status"], "") << how;
      EXPECT_EQ(judged["open"], true) << how;
    }
    ASSERT_TRUE(wait_at(v, "selected " + wanted).contains("at")) << v.stderr_text();
    keys("BackSpace");
    ASSERT_TRUE(wait_at(v, "emptied " + wanted).contains("at")) << v.stderr_text();
  }
  auto r = v.wait_done();
  EXPECT_EQ(r.back(), "DONE") << v.stderr_text();
}

TEST(Printing, AStoppedServerAnswersAtOnce) {
  Cupsd cups;
  cups.stop();
  Sandbox box;
  std::string doc = box.write("docs/short.txt", "one line\n");
  Viewer v(box, {.args = {doc},
                 .env = {{"CUPS_SERVER", cups.socket()}, {"LC_PAPER", "de_DE.UTF-8"}},
                 .script = when_shown(R"(
    await log(await vorn.invoke('printers'));
    await log(await vorn.invoke('printer_details', { name: 'colour' }));
    await log(await vorn.invoke('printer_preferences', { name: 'colour' }).catch((e) => 'error: ' + e));
    await log(await vorn.invoke('print_run', { options: { deviceName: 'colour' } }));
  )")});
  auto r = v.wait_done(120s);
  ASSERT_EQ(r.size(), 5u) << v.stderr_text();
  EXPECT_EQ(r[0], Json::parse(R"({"printers":[],"fallbackPaper":"ISOA4","native":false})"));
  EXPECT_EQ(r[1], nullptr);
  EXPECT_EQ(r[2], "error: not a printer Vorn listed");
  EXPECT_EQ(r[3], Json({{"ok", false}, {"reason", "That printer is not available."}}));
}

}  // namespace
}  // namespace e2e
