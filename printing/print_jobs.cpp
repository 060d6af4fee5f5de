#include "printing/print_jobs.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <limits>
#include <memory>

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "commands/file_state.h"
#include "commands/saving_copies.h"
#include "commands/scratch_files.h"
#include "framework/task_pool.h"
#include "platform/file_writing.h"
#include "platform/private_folder.h"
#include "printing/pdf_rotation.h"
#include "printing/print_state.h"

namespace vorn {

using platform::SysError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* window_not_found_text = "window not found";

// ---- reading the records --------------------------------------------------------------------

// The JSON reader's words for a value that is not `what`.
std::string not_a(const fw::Json& v, std::string_view what) {
  std::string m = v.is_string() ? mismatch_bool(v) : mismatch_text(v);
  return m.substr(0, m.rfind(", expected ")) + ", expected " + std::string(what);
}

std::string mismatch_signed(const fw::Json& v, std::int64_t min, std::int64_t max, std::string_view type) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)
               ? "invalid value: integer `" + v.dump() + "`, expected " + std::string(type)
               : std::string();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n < min || n > max ? "invalid value: integer `" + v.dump() + "`, expected " + std::string(type)
                              : std::string();
  }
  return not_a(v, type);
}

std::string mismatch_indices(const fw::Json& v) {
  if (!v.is_array()) return not_a(v, "a sequence");
  for (const auto& e : v)
    if (auto m = mismatch_u64(e, std::numeric_limits<std::uint64_t>::max(), "usize"); !m.empty()) return m;
  return {};
}

// A record's members by key from an object, or by position from an array of the values in key
// order; nullptr for a member that is absent.
std::vector<const fw::Json*> members(const fw::Json& v, std::string_view record,
                                     std::initializer_list<std::string_view> keys, std::string* mismatch) {
  std::vector<const fw::Json*> out(keys.size(), nullptr);
  if (v.is_object()) {
    std::size_t i = 0;
    for (auto key : keys) {
      auto it = v.find(std::string(key));
      if (it != v.end()) out[i] = &*it;
      ++i;
    }
  } else if (v.is_array()) {
    if (v.size() > keys.size())
      *mismatch = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    for (std::size_t i = 0; i < v.size() && i < keys.size(); ++i) out[i] = &v[i];
  } else {
    *mismatch = not_a(v, "struct " + std::string(record));
  }
  return out;
}

std::string read_paper(const fw::Json& v, Paper* out) {
  std::string m;
  if (v.is_object()) {
    for (const char* key : {"id", "w", "h"})
      if (!v.contains(key)) return "missing field `" + std::string(key) + "`";
  } else if (v.is_array() && v.size() != 3) {
    return "invalid length " + std::to_string(v.size()) + ", expected struct Paper with 3 elements";
  }
  auto f = members(v, "Paper", {"id", "w", "h"}, &m);
  if (!m.empty()) return m;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  if (!(m = mismatch_text(*f[0])).empty() || !(m = mismatch_signed(*f[1], lo, hi, "i64")).empty() ||
      !(m = mismatch_signed(*f[2], lo, hi, "i64")).empty())
    return m;
  *out = {f[0]->get<std::string>(), f[1]->get<std::int64_t>(), f[2]->get<std::int64_t>()};
  // A side of 0 or less is read as it is: such a paper sets no size, and the printer's default
  // stands.
  for (std::int64_t side : {out->w, out->h}) {
    if (side > max_paper_side)
      return "invalid value: integer `" + std::to_string(side) + "`, expected a paper side of at most " +
             std::to_string(max_paper_side) + " micrometres";
  }
  return {};
}

// Reads one member into `out` when it is there; answers the mismatch.
std::string take(const fw::Json* v, bool* out) {
  if (!v) return {};
  if (auto m = mismatch_bool(*v); !m.empty()) return m;
  *out = v->get<bool>();
  return {};
}
std::string take(const fw::Json* v, std::string* out) {
  if (!v) return {};
  if (auto m = mismatch_text(*v); !m.empty()) return m;
  *out = v->get<std::string>();
  return {};
}
std::string take(const fw::Json* v, std::int32_t* out) {
  if (!v) return {};
  if (auto m = mismatch_signed(*v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                               "i32");
      !m.empty())
    return m;
  *out = static_cast<std::int32_t>(v->get<std::int64_t>());
  return {};
}
std::string take(const fw::Json* v, double* out) {
  if (!v) return {};
  if (!v->is_number()) return not_a(*v, "f64");
  *out = v->get<double>();
  return {};
}
std::string take(const fw::Json* v, std::vector<std::uint64_t>* out) {
  if (!v) return {};
  if (auto m = mismatch_indices(*v); !m.empty()) return m;
  for (const auto& e : *v) out->push_back(e.get<std::uint64_t>());
  return {};
}
std::string take(const fw::Json* v, std::optional<Paper>* out) {
  if (!v || v->is_null()) return {};
  Paper p;
  if (auto m = read_paper(*v, &p); !m.empty()) return m;
  *out = std::move(p);
  return {};
}

// ---- page ranges ----------------------------------------------------------------------------

std::optional<std::uint32_t> page_number(std::string_view s) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n == 0 ||
      n > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  return n;
}

void append_range(std::string& out, std::uint64_t first, std::uint64_t last) {
  if (!out.empty()) out.push_back(',');
  out += std::to_string(first);
  if (last != first) out += "-" + std::to_string(last);
}

// ---- making the PDF -------------------------------------------------------------------------

struct PrintAnswer {
  fw::PrintEnd end = fw::PrintEnd::failed;
  std::string text;
};

struct MadePdf {
  bool answered = false;  // false: no answer in time, or the print was dropped
  PrintAnswer answer;
  std::string bytes;
};

// A print's private folder, gone on every path out.
struct FolderGuard {
  std::string path;
  ~FolderGuard() {
    if (!path.empty()) platform::remove_tree(path);
  }
};

std::optional<std::string> read_whole(const std::string& path, SysError* err) {
  auto file = platform::ReadFile::open(path, err);
  if (!file) return std::nullopt;
  auto info = file->info(err);
  if (!info) return std::nullopt;
  std::string bytes(info->size, '\0');
  auto n = file->read_at(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0, err);
  if (!n) return std::nullopt;
  bytes.resize(*n);
  return bytes;
}

// Has the web view print the window's page into a folder of this print's own and reads the
// PDF back, waiting for the print until the deadline.
MadePdf print_page(PrintState& st, const std::string& label, const fw::PrintSetup& setup, Clock::time_point deadline) {
  MadePdf made;
  SysError err;
  // The scratch folder's name is known once it is made (another user may hold the usual one).
  bool scratch = ensure_scratch_dir(&err);
  FolderGuard folder{scratch ? platform::join_path(scratch_dir(), "print-" + std::to_string(st.next_job.fetch_add(1)))
                             : std::string()};
  if (!scratch || !platform::make_private_folder(folder.path, &err)) {
    made.answered = true;
    made.answer.text = err.text();
    return made;
  }
  std::string path = platform::join_path(folder.path, "page.pdf");
  std::future<PrintAnswer> answer;
  {
    // Only the print holds the promise: a print that is dropped ends the wait at once.
    auto promise = std::make_shared<std::promise<PrintAnswer>>();
    answer = promise->get_future();
    if (!st.system.print_to_pdf) return made;
    st.system.print_to_pdf(label, setup, path, [promise](fw::PrintEnd end, const std::string& text) {
      promise->set_value({end, text});
    });
  }
  if (answer.wait_until(deadline) != std::future_status::ready) return made;
  try {
    made.answer = answer.get();
  } catch (const std::future_error&) {
    return made;
  }
  made.answered = true;
  if (made.answer.end != fw::PrintEnd::done) return made;
  auto bytes = read_whole(path, &err);
  if (!bytes || bytes->empty()) {
    made.answer = {fw::PrintEnd::failed, bytes ? "the PDF is empty" : err.text()};
    return made;
  }
  made.bytes = std::move(*bytes);
  return made;
}

// The job's name: the shown file's, as the window's title gives it.
std::string job_title(const std::string& window_title) {
  std::string name = window_title.substr(0, window_title.find(title_separator));
  return name.empty() ? "document" : name;
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

Wanted read_wanted(const fw::Call& call) {
  const fw::Json& v = arg_json(call, "options");
  Wanted w;
  std::string m;
  auto f = members(v, "Wanted",
                   {"deviceName", "toPdf", "sourceFile", "paper", "landscape", "pageRanges", "copies", "colour",
                    "collate", "sides", "turn"},
                   &m);
  // The first member of the wrong type is the one reported.
  auto step = [&m](std::string mismatch) {
    if (m.empty()) m = std::move(mismatch);
  };
  if (m.empty()) {
    step(take(f[0], &w.device_name));
    step(take(f[1], &w.to_pdf));
    step(take(f[2], &w.source_file));
    step(take(f[3], &w.paper));
    step(take(f[4], &w.landscape));
    step(take(f[5], &w.page_ranges));
    step(take(f[6], &w.copies));
    step(take(f[7], &w.colour));
    step(take(f[8], &w.collate));
    step(take(f[9], &w.sides));
    step(take(f[10], &w.turn));
  }
  if (!m.empty()) throw ArgumentError(argument_error_text("options", call.name, m));
  return w;
}

Sheet read_sheet(const fw::Call& call) {
  const fw::Json& v = arg_json(call, "sheet");
  Sheet s;
  std::string m;
  auto f = members(v, "Sheet", {"landscape", "widthPt", "heightPt", "bare", "turn"}, &m);
  auto step = [&m](std::string mismatch) {
    if (m.empty()) m = std::move(mismatch);
  };
  if (m.empty()) {
    step(take(f[0], &s.landscape));
    step(take(f[1], &s.width_pt));
    step(take(f[2], &s.height_pt));
    step(take(f[3], &s.bare));
    step(take(f[4], &s.turn));
  }
  if (!m.empty()) throw ArgumentError(argument_error_text("sheet", call.name, m));
  return s;
}

std::optional<std::vector<PageRange>> parse_page_ranges(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
  std::vector<PageRange> out;
  if (compact.empty()) return out;
  std::string_view rest = compact;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    auto dash = item.find('-');
    PageRange r;
    if (dash == std::string_view::npos) {
      auto n = page_number(item);
      if (!n) return std::nullopt;
      r = {*n, *n};
    } else {
      std::string_view from = item.substr(0, dash), to = item.substr(dash + 1);
      if (from.empty() && to.empty()) return std::nullopt;
      if (!from.empty()) {
        auto n = page_number(from);
        if (!n) return std::nullopt;
        r.first = *n;
      }
      if (!to.empty()) {
        auto n = page_number(to);
        if (!n || *n < r.first) return std::nullopt;
        r.last = *n;
      }
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::pair<int, int>> zero_based(const std::vector<PageRange>& ranges) {
  std::vector<std::pair<int, int>> out;
  for (const auto& r : ranges)
    out.emplace_back(static_cast<int>(r.first) - 1,
                     r.last ? static_cast<int>(*r.last) - 1 : std::numeric_limits<int>::max());
  return out;
}

bool ranges_fit(const std::vector<PageRange>& ranges, std::size_t pages) {
  return std::none_of(ranges.begin(), ranges.end(), [pages](const PageRange& r) { return r.first > pages; });
}

std::optional<std::string> cups_page_ranges(const std::vector<PageRange>& ranges, std::size_t pages) {
  if (!ranges_fit(ranges, pages)) return std::nullopt;
  // The printing system takes only ascending ranges that do not overlap ("3,1" and "1-3,2"
  // are refused): the same pages, sorted and merged.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& r : ranges) {
    spans.emplace_back(r.first, std::min<std::uint64_t>(r.last.value_or(pages), pages));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& s : spans) {
    if (merged.empty() || s.first > merged.back().second + 1) merged.push_back(s);
    else merged.back().second = std::max(merged.back().second, s.second);
  }
  std::string out;
  for (const auto& [first, last] : merged) append_range(out, first, last);
  return out;
}

std::vector<std::pair<std::string, std::string>> cups_options(const Wanted& w) {
  std::vector<std::pair<std::string, std::string>> o;
  if (w.copies > 0) o.emplace_back("copies", std::to_string(w.copies));
  o.emplace_back("multiple-document-handling",
                 w.collate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
  if (w.sides == "simplex") o.emplace_back("sides", "one-sided");
  else if (w.sides == "longEdge" || w.sides == "duplexLongEdge") o.emplace_back("sides", "two-sided-long-edge");
  else if (w.sides == "shortEdge" || w.sides == "duplexShortEdge") o.emplace_back("sides", "two-sided-short-edge");
  o.emplace_back("print-color-mode", w.colour ? "color" : "monochrome");
  o.emplace_back("orientation-requested", w.landscape ? "4" : "3");
  return o;
}

std::optional<std::pair<int, int>> cups_media_size(const std::optional<Paper>& paper) {
  constexpr std::int64_t most = std::int64_t{std::numeric_limits<int>::max()} * 10;
  if (!paper || paper->w <= 0 || paper->h <= 0 || paper->w > most || paper->h > most) return std::nullopt;
  // Micrometres to the hundredths of a millimetre that the printing system counts in.
  return std::pair{static_cast<int>((paper->w + 5) / 10), static_cast<int>((paper->h + 5) / 10)};
}

fw::PrintSetup print_setup(const Wanted& w, const std::vector<PageRange>& pages) {
  fw::PrintSetup s;
  if (w.paper && w.paper->w > 0 && w.paper->h > 0) {
    s.paper_width_mm = static_cast<double>(w.paper->w) / 1000.0;
    s.paper_height_mm = static_cast<double>(w.paper->h) / 1000.0;
  }
  s.landscape = w.landscape;
  s.pages = zero_based(pages);
  return s;
}

std::string title_stem(const std::string& title) {
  std::string stem = title.substr(0, title.find(title_separator));
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.erase(dot);
  return stem.empty() ? "document" : stem;
}

std::string byte_array_json(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
  out.push_back(']');
  return out;
}

// ---- the two roads --------------------------------------------------------------------------

std::optional<std::string> make_pdf(PrintState& st, const std::string& label, const Wanted& w) {
  auto deadline = Clock::now() + st.limits.pdf;
  auto ranges = parse_page_ranges(w.page_ranges);
  if (!ranges) return std::nullopt;
  // The ranges are judged against the whole document as a printer's are. The web view would
  // drop a range past the end and print the rest, so the document's pages are counted first;
  // only a range past the first page can miss.
  if (std::any_of(ranges->begin(), ranges->end(), [](const PageRange& r) { return r.first > 1; })) {
    MadePdf whole = print_page(st, label, print_setup(w, {}), deadline);
    if (!whole.answered || whole.answer.end != fw::PrintEnd::done) return std::nullopt;
    if (!ranges_fit(*ranges, pdf_page_count(whole.bytes).value_or(std::numeric_limits<int>::max())))
      return std::nullopt;
  }
  MadePdf made = print_page(st, label, print_setup(w, *ranges), deadline);
  if (!made.answered || made.answer.end != fw::PrintEnd::done) return std::nullopt;
  if (w.turn.empty()) return std::move(made.bytes);
  auto turned = rotate_pdf_pages(made.bytes, w.turn);
  return turned ? std::move(*turned) : std::move(made.bytes);
}

std::optional<std::string> print_to_printer(PrintState& st, const std::string& label, const Wanted& w) {
  auto deadline = Clock::now() + st.limits.printer;
  auto ranges = parse_page_ranges(w.page_ranges);
  if (!ranges) return not_sent_text + std::string(bad_page_ranges_text);
  // Every page goes into the PDF; the printing system picks the wanted ones from it.
  MadePdf made = print_page(st, label, print_setup(w, {}), deadline);
  if (!made.answered) return printer_silent_text;
  if (made.answer.end == fw::PrintEnd::no_view) return view_not_ready_text + made.answer.text;
  if (made.answer.end == fw::PrintEnd::failed) return not_sent_text + made.answer.text;
  if (made.answer.end == fw::PrintEnd::no_pages) return not_sent_text + std::string(paper_too_small_text);

  platform::CupsJob job;
  job.queue = w.device_name;
  std::string title = st.system.window_title ? st.system.window_title(label).value_or("") : "";
  job.title = job_title(title);
  job.document = title_stem(title) + ".pdf";
  job.options = cups_options(w);
  job.media_size = cups_media_size(w.paper);
  if (!ranges->empty()) {
    auto count = pdf_page_count(made.bytes);
    auto text = cups_page_ranges(*ranges, count.value_or(std::numeric_limits<int>::max()));
    if (!text) return not_sent_text + std::string(bad_page_ranges_text);
    job.options.emplace_back("page-ranges", *text);
  }

  // The printing system is waited for within the same time limit as the page.
  auto sent = std::make_shared<std::promise<platform::CupsSubmitted>>();
  auto result = sent->get_future();
  fw::run_blocking([submit = st.system.submit, job = std::move(job), pdf = std::move(made.bytes), sent] {
    platform::CupsSubmitted r{platform::CupsSubmitted::Result::unavailable, "no printing system", 0};
    try {
      if (submit) r = submit(job, std::span(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()));
    } catch (const std::exception& e) {
      r = {platform::CupsSubmitted::Result::refused, e.what(), 0};
    }
    sent->set_value(std::move(r));
  });
  if (result.wait_until(deadline) != std::future_status::ready) return printer_silent_text;
  platform::CupsSubmitted r = result.get();
  switch (r.result) {
    case platform::CupsSubmitted::Result::sent: return std::nullopt;
    case platform::CupsSubmitted::Result::unavailable: return printer_unavailable_text;
    case platform::CupsSubmitted::Result::refused: break;
  }
  return r.text.empty() ? std::string(printer_refused_text) : printer_refused_because_text + r.text;
}

// ---- commands -------------------------------------------------------------------------------

fw::Reply cmd_print_run(fw::Call& call, PrintState& st) {
  std::string label = call.window.label;
  if (!st.system.window_exists || !st.system.window_exists(label)) return fw::Reply::fail(window_not_found_text);
  Wanted w = read_wanted(call);
  if (!w.to_pdf && !w.device_name.empty()) {
    return reply_from_blocking(call, [&st, label, w] {
      auto reason = print_to_printer(st, label, w);
      return fw::Reply::json(reason ? outcome_failed(*reason) : fw::Json{{"ok", true}});
    });
  }
  if (!st.system.save_dialog) return fw::Reply::json(outcome_failed(cancelled_reason));
  std::string title = st.system.window_title ? st.system.window_title(label).value_or("") : "";
  // The user chooses where the PDF goes; the printing begins once the dialog has answered.
  std::shared_ptr<fw::Responder> responder = std::move(call.responder);
  fw::SaveDialogOptions dialog{.owner = label,
                               .title = save_pdf_title,
                               .folder = st.system.dialog_folder ? st.system.dialog_folder(label) : std::string(),
                               .name = title_stem(title) + ".pdf",
                               .filters = {{"PDF", {"pdf"}}}};
  st.system.save_dialog(
      dialog, [&st, label, w, responder](std::optional<std::string> chosen) {
        if (!chosen || chosen->empty()) return responder->reply(fw::Reply::json(outcome_failed(cancelled_reason)));
        fw::run_blocking([&st, label, w, responder, dest = std::move(*chosen)] {
          fw::Reply reply;
          try {
            auto pdf = make_pdf(st, label, w);
            SysError err;
            if (!pdf) {
              reply = fw::Reply::json(outcome_failed(no_pdf_text));
            } else if (!platform::replace_file(
                           dest,
                           [&](platform::WriteFile& f, SysError* e) {
                             return f.write_all(
                                 std::span(reinterpret_cast<const std::uint8_t*>(pdf->data()), pdf->size()), e);
                           },
                           &err)) {
              reply = fw::Reply::json(outcome_failed(not_written_text + err.text()));
            } else {
              reply = fw::Reply::json(outcome_saved(dest));
            }
          } catch (...) {
            reply = fw::failure_reply(std::current_exception());
          }
          responder->reply(std::move(reply));
        });
      });
  return fw::Reply::pending();
}

fw::Reply cmd_print_preview(fw::Call& call, PrintState& st) {
  std::string label = call.window.label;
  if (!st.system.window_exists || !st.system.window_exists(label)) return fw::Reply::fail(window_not_found_text);
  Wanted w = read_wanted(call);
  return reply_from_blocking(call, [&st, label, w] {
    auto pdf = make_pdf(st, label, w);
    return pdf ? fw::Reply::json_text(byte_array_json(*pdf)) : fw::Reply::null();
  });
}

fw::Reply cmd_pdf_to_chosen(fw::Call& call, FileState& st) {
  read_sheet(call);  // checked; this system has no writer to give it to
  std::optional<std::string> path;
  {
    std::lock_guard lock(st.saving.mu);
    path.swap(st.saving.chosen);
  }
  if (!path) return fw::Reply::json(outcome_failed(cancelled_reason));
  return reply_from_blocking(call, [] { return fw::Reply::json(outcome_failed(no_sheet_writer_text)); });
}

}  // namespace vorn
