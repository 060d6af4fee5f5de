#pragma once
// Printing the page through the web view: to a printer, to a PDF file the user picks, or to the
// PDF bytes of a preview. The web view makes a PDF in a private folder; a printer gets that PDF
// as one job with the wanted options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/channel.h"
#include "printing/printers.h"

namespace vorn {

struct PrintState;
struct FileState;

// The print options the page's print sheet fills.
struct Wanted {
  std::string device_name;  // empty: save as PDF
  bool to_pdf = false;
  bool source_file = false;  // read, not used
  std::optional<Paper> paper;
  bool landscape = false;
  std::string page_ranges;
  std::int32_t copies = 0;
  bool colour = false;
  bool collate = false;
  std::string sides;
  std::vector<std::uint64_t> turn;
};

// The page's print sheet, for pdf_to_chosen.
struct Sheet {
  bool landscape = false;
  double width_pt = 0, height_pt = 0;
  bool bare = false;
  std::vector<std::uint64_t> turn;
};

inline constexpr const char* printer_unreachable_text = "The printer could not be reached: ";
inline constexpr const char* printer_silent_text = "The printer did not answer.";
inline constexpr const char* view_not_ready_text = "the web view is not ready: ";
inline constexpr const char* not_sent_text = "the page could not be sent: ";
inline constexpr const char* printer_unavailable_text = "That printer is not available.";
inline constexpr const char* printer_refused_text = "The printer refused the job.";
inline constexpr const char* printer_refused_because_text = "The printer refused the job: ";
inline constexpr const char* no_pdf_text = "That could not be turned into a PDF.";
inline constexpr const char* not_written_text = "That file could not be written: ";
inline constexpr const char* no_sheet_writer_text = "not on this system";
inline constexpr const char* bad_page_ranges_text = "the pages asked for are not a page range";
inline constexpr const char* paper_too_small_text = "the paper is too small for the page to be laid out on it";
// The native save dialog's title when it saves a PDF.
inline constexpr const char* save_pdf_title = "Save as PDF";
// No real sheet is larger than this a side, in micrometres (5 m); a larger `paper` is an
// argument error rather than a page of billions of points laid out and sent to a queue. A side
// of 0 or less sets no size: the printer's default paper stands.
inline constexpr std::int64_t max_paper_side = 5'000'000;

inline constexpr const char* title_separator = " \xe2\x80\x94 ";  // space, em dash, space

// Reads `options` (an object, or an array of the values in key order); a key of the wrong
// type is an argument error.
Wanted read_wanted(const fw::Call& call);
Sheet read_sheet(const fw::Call& call);

// One part of a page-range text: pages `first` to `last` (1-based; no last: to the end).
struct PageRange {
  std::uint32_t first = 1;
  std::optional<std::uint32_t> last;
  bool operator==(const PageRange&) const = default;
};
// "1-3, 5, 7-" and the like; nothing when the text is not a page range. An empty text is no
// range at all: every page.
std::optional<std::vector<PageRange>> parse_page_ranges(std::string_view text);
// The ranges as the web view's print operation takes them: zero-based, both ends included.
std::vector<std::pair<int, int>> zero_based(const std::vector<PageRange>& ranges);
// Whether the ranges suit a document of `pages` pages: none starts past the last page. Both the
// printer and the PDF are judged by this.
bool ranges_fit(const std::vector<PageRange>& ranges, std::size_t pages);
// The ranges for a document of `pages` pages, as the printing system spells them ("1-3,5,7-9"):
// ascending and merged, whatever order and overlaps the text had; nothing when a range starts
// past the last page.
std::optional<std::string> cups_page_ranges(const std::vector<PageRange>& ranges, std::size_t pages);

// The job options that carry the wanted copies, collation, sides, colour and orientation (the
// page ranges and the paper are added by the caller).
std::vector<std::pair<std::string, std::string>> cups_options(const Wanted& w);
// The sheet of `paper` in hundredths of a millimetre, when it has a size.
std::optional<std::pair<int, int>> cups_media_size(const std::optional<Paper>& paper);
// The web view's print setup for the wanted sheet and pages.
fw::PrintSetup print_setup(const Wanted& w, const std::vector<PageRange>& pages);

// The suggested file name's stem from a window title ("Report.final.docx — Vorn" gives
// "Report.final"); "document" when nothing is left.
std::string title_stem(const std::string& title);

// A PDF's bytes as the preview answers them: a JSON array of numbers.
std::string byte_array_json(std::string_view bytes);

// The PDF of the window's page for the wanted options, its pages turned as asked; nothing when
// none could be made in time.
std::optional<std::string> make_pdf(PrintState& st, const std::string& label, const Wanted& w);
// Prints the window's page on the wanted printer; nothing when it was sent, else the reason.
std::optional<std::string> print_to_printer(PrintState& st, const std::string& label, const Wanted& w);

fw::Reply cmd_print_run(fw::Call& call, PrintState& st);
fw::Reply cmd_print_preview(fw::Call& call, PrintState& st);
fw::Reply cmd_pdf_to_chosen(fw::Call& call, FileState& st);

}  // namespace vorn
