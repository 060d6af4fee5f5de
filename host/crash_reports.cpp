#include "host/crash_reports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "commands/text.h"
#include "host/app_context.h"
#include "platform/backtrace.h"
#include "platform/fault_signals.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/raw_files.h"
#include "platform/threads.h"

namespace vorn {

namespace fs = std::filesystem;

// ---- moments and names -------------------------------------------------------------------

CivilDate civil_from_days(std::int64_t days) {
  // Eras of 400 years (146097 days), years starting in March so that the leap day ends them.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

namespace {

// A text built in a caller's buffer, for the road that must not allocate. Cuts silently when
// the buffer is full.
struct FixedText {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;

  FixedText(char* b, std::size_t c) : buf(b), cap(c) { buf[0] = '\0'; }
  FixedText& add(std::string_view s) {
    std::size_t n = std::min(s.size(), cap - 1 - len);
    std::memcpy(buf + len, s.data(), n);
    len += n;
    buf[len] = '\0';
    return *this;
  }
  FixedText& number(std::uint64_t v, unsigned base, unsigned min_digits) {
    char digits[24];
    unsigned n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[v % base];
      v /= base;
    } while (v > 0);
    while (n < min_digits && n < sizeof digits) digits[n++] = '0';
    char out[24];
    for (unsigned i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return add(std::string_view(out, n));
  }
  FixedText& dec(std::uint64_t v, unsigned width = 1) { return number(v, 10, width); }
  FixedText& hex(std::uint64_t v, unsigned width = 1) { return number(v, 16, width); }
  bool full() const { return len + 1 >= cap; }
  std::string_view view() const { return {buf, len}; }
};

void moment_into(FixedText& t, std::int64_t unix_seconds) {
  std::int64_t s = unix_seconds < 0 ? 0 : unix_seconds;
  CivilDate d = civil_from_days(s / 86400);
  std::int64_t secs = s % 86400;
  t.dec(static_cast<std::uint64_t>(d.year), 4).add("-").dec(d.month, 2).add("-").dec(d.day, 2);
  t.add("T").dec(static_cast<std::uint64_t>(secs / 3600), 2).add(":").dec(static_cast<std::uint64_t>(secs / 60 % 60), 2);
  t.add(":").dec(static_cast<std::uint64_t>(secs % 60), 2).add("Z");
}

void stamp_into(FixedText& t, std::string_view moment) {
  char digits[32];
  std::size_t n = 0;
  for (char c : moment)
    if (c >= '0' && c <= '9' && n < sizeof digits) digits[n++] = c;
  if (n < 14) {
    t.add("00000000-000000");
    return;
  }
  t.add(std::string_view(digits, 8)).add("-").add(std::string_view(digits + 8, 6));
}

// Room for the retention step's list of names.
struct NameScratch {
  char* pool;
  std::size_t pool_cap;
  std::uint32_t* offsets;
  std::size_t offsets_cap;
  std::size_t pool_used = 0, count = 0;
  bool overflow = false;
};

bool has_txt_extension(const char* name) {
  // The extension is what follows the last dot, and a name's leading dot begins no extension.
  const char* dot = std::strrchr(name, '.');
  return dot && dot != name && std::strcmp(dot + 1, "txt") == 0;
}

void collect_txt(const char* name, void* context) {
  auto* s = static_cast<NameScratch*>(context);
  if (!has_txt_extension(name) || s->overflow) return;
  std::size_t n = std::strlen(name) + 1;
  if (s->count == s->offsets_cap || s->pool_used + n > s->pool_cap) {
    s->overflow = true;
    return;
  }
  std::memcpy(s->pool + s->pool_used, name, n);
  s->offsets[s->count++] = static_cast<std::uint32_t>(s->pool_used);
  s->pool_used += n;
}

enum class Retention { done, unlisted, too_many };

// Keeps the `keep` greatest `.txt` names of the folder, deleting the others (oldest first, since
// names begin with their stamp). Allocates nothing.
Retention keep_newest(const char* dir, std::size_t keep, NameScratch& s) {
  if (!platform::raw::for_each_name(dir, collect_txt, &s)) return Retention::unlisted;
  if (s.overflow) return Retention::too_many;
  if (s.count <= keep) return Retention::done;
  std::sort(s.offsets, s.offsets + s.count,
            [&](std::uint32_t a, std::uint32_t b) { return std::strcmp(s.pool + a, s.pool + b) < 0; });
  for (std::size_t i = 0; i < s.count - keep; ++i) {
    char path[platform::raw::max_path];
    FixedText p(path, sizeof path);
    p.add(dir).add("/").add(s.pool + s.offsets[i]);
    if (!p.full()) platform::raw::remove_file(path);
  }
  return Retention::done;
}

// The writer's one road, shared by every caller including the fault filter: it allocates
// nothing. `path_out` receives the path written; retention is the caller's next step.
bool write_report_raw(const char* dir, std::int64_t unix_seconds, std::string_view source, std::string_view kind,
                      std::string_view what, std::string_view details, char* path_out, std::size_t path_cap) {
  platform::raw::make_dirs(dir);  // a failure shows in the create below

  char moment_buf[48];
  FixedText moment(moment_buf, sizeof moment_buf);
  moment_into(moment, unix_seconds);
  char stamp_buf[32];
  FixedText stamp(stamp_buf, sizeof stamp_buf);
  stamp_into(stamp, moment.view());

  // An exclusive create: a report written in the same second as another takes the next number
  // instead of replacing it, even when two threads race for the name.
  int fd = -1;
  for (std::uint64_t n = 1;; ++n) {
    FixedText path(path_out, path_cap);
    path.add(dir).add("/").add(stamp.view()).add("-").add(source).add("-").add(kind);
    if (n > 1) path.add("-").dec(n);
    path.add(".txt");
    if (path.full()) return false;
    bool exists = false;
    fd = platform::raw::create_new(path_out, &exists);
    if (fd >= 0) break;
    if (!exists || n >= 1'000'000) return false;
  }

  char header_buf[1024];
  FixedText header(header_buf, sizeof header_buf);
  header.add(product_name).add(" ").add(version).add(" (").add(build_os_name).add(" ").add(build_cpu_name);
  header.add(")\nWhat: ").add(what).add("\nWhen: ").add(moment.view()).add(" (UTC)\n\n");
  bool ok = platform::raw::write_all(fd, header.buf, header.len) &&
            platform::raw::write_all(fd, details.data(), details.size()) && platform::raw::write_all(fd, "\n", 1);
  platform::raw::close_file(fd);
  return ok;
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the folder slot and the crash flag ----------------------------------------------------

std::once_flag g_dir_once;
std::atomic<bool> g_dir_set{false};
std::string g_dir;  // written once, before g_dir_set; read-only afterwards
std::atomic<bool> g_crash_flag{false};

std::optional<std::string> compute_crash_dir() {
  auto base = platform::local_app_data();
  if (!base) return std::nullopt;
  return platform::join_path(platform::join_path(platform::join_path(*base, "Vorn Viewer"), "Logs"), "crashes");
}

}  // namespace

std::string crash_moment(std::int64_t unix_seconds) {
  char buf[48];
  FixedText t(buf, sizeof buf);
  moment_into(t, unix_seconds);
  return std::string(t.view());
}

std::string crash_stamp(std::string_view moment) {
  char buf[32];
  FixedText t(buf, sizeof buf);
  stamp_into(t, moment);
  return std::string(t.view());
}

std::optional<std::string> crash_dir() {
  if (g_dir_set.load()) return g_dir;
  return compute_crash_dir();
}

bool fix_crash_dir() {
  if (auto dir = compute_crash_dir()) {
    std::call_once(g_dir_once, [&] {
      g_dir = *dir;
      g_dir_set.store(true);
    });
  }
  return g_dir_set.load();
}

std::optional<std::string> write_crash_report_in(const std::string& dir, std::int64_t unix_seconds,
                                                 std::string_view source, std::string_view kind,
                                                 std::string_view what, std::string_view details) {
  char path[platform::raw::max_path];
  if (!write_report_raw(dir.c_str(), unix_seconds, source, kind, what, details, path, sizeof path))
    return std::nullopt;
  // Off the fault road the list may grow as large as the folder needs.
  for (std::size_t names = 4096;; names *= 8) {
    std::vector<char> pool(names * 64);
    std::vector<std::uint32_t> offsets(names);
    NameScratch s{pool.data(), pool.size(), offsets.data(), offsets.size()};
    if (keep_newest(dir.c_str(), crash_reports_kept, s) != Retention::too_many || names > (1u << 22)) break;
  }
  return std::string(path);
}

std::optional<std::string> write_crash_report(std::string_view source, std::string_view kind,
                                              std::string_view what, std::string_view details) {
  auto dir = crash_dir();
  if (!dir) return std::nullopt;
  return write_crash_report_in(*dir, now_unix_seconds(), source, kind, what, details);
}

// ---- panics and faults -------------------------------------------------------------------

std::string panic_text(const PanicInfo& info, const std::string& thread, const std::string& backtrace) {
  return "Error: " + info.message + "\nWhere: " + info.file + ":" + std::to_string(info.line) + "\nThread: " +
         thread + "\n\nBacktrace:\n" + backtrace;
}

namespace {

void exception_text_into(FixedText& t, std::uint32_t code, const char* module, std::uintptr_t offset,
                         const char* thread) {
  t.add("Exception: 0x").hex(code, 8).add("\nAddress: ").add(module).add("+0x").hex(offset);
  t.add("\nThread: ").add(thread);
}

// Inside the signal handler: only the allocation-free road.
void on_fault(const platform::FaultInfo& fault) {
  // A panic already wrote its report and is ending the process.
  if (g_crash_flag.load() || !g_dir_set.load()) return;
  static char details_buf[1024];
  FixedText details(details_buf, sizeof details_buf);
  exception_text_into(details, fault.code, fault.module, fault.offset, fault.thread);
  static char path[platform::raw::max_path];
  if (!write_report_raw(g_dir.c_str(), now_unix_seconds(), "app", "crash", exception_what, details.view(), path,
                        sizeof path))
    return;
  // Only one fault is ever reported, so one static list serves.
  static char pool[256 * 1024];
  static std::uint32_t offsets[8192];
  NameScratch s{pool, sizeof pool, offsets, sizeof offsets / sizeof offsets[0]};
  keep_newest(g_dir.c_str(), crash_reports_kept, s);
}

std::mutex g_hook_mu;
PanicHook g_hook;  // empty: the default hook

void default_panic_hook(const PanicInfo& info) {
  std::string text = "thread '" + platform::thread_name() + "' panicked at " + info.file + ":" +
                     std::to_string(info.line) + ":\n" + info.message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(info);
  else default_panic_hook(info);
}

thread_local bool t_panicking = false;

[[noreturn]] void end_panicking(const PanicInfo& info) {
  if (t_panicking) {
    std::fputs("thread panicked while processing panic. aborting.\n", stderr);
    std::abort();
  }
  t_panicking = true;
  run_panic_hook(info);
  std::abort();
}

// An exception that nothing caught is a panic too; its text is the payload when it has one.
[[noreturn]] void on_terminate() {
  PanicInfo info{"", "unknown", 0};
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      info.message = ex.what();
    } catch (...) {
    }
  }
  end_panicking(info);
}

}  // namespace

std::string exception_text(std::uint32_t code, const char* module, std::uintptr_t offset, const char* thread) {
  char buf[1024];
  FixedText t(buf, sizeof buf);
  exception_text_into(t, code, module, offset, thread);
  return std::string(t.view());
}

void panic(std::string message, std::source_location where) {
  end_panicking(PanicInfo{std::move(message), where.file_name(), where.line()});
}

PanicHook take_panic_hook() {
  std::lock_guard lock(g_hook_mu);
  PanicHook taken = g_hook ? std::move(g_hook) : PanicHook(default_panic_hook);
  g_hook = nullptr;
  return taken;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

void panic_hook(const PanicInfo& info) {
  g_crash_flag.exchange(true);
  write_crash_report("app", "crash", panic_what, panic_text(info, platform::thread_name(), platform::backtrace_text()));
}

void install_panic_hook() {
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous](const PanicInfo& info) {
    panic_hook(info);
    previous(info);
  });
  static std::once_flag terminate_once;
  std::call_once(terminate_once, [] { std::set_terminate(on_terminate); });
}

void install_exception_filter() {
  static std::once_flag once;
  std::call_once(once, [] { platform::install_fault_handlers(on_fault); });
}

bool crash_flag() { return g_crash_flag.load(); }

// ---- the notice --------------------------------------------------------------------------

std::optional<UnseenReport> unseen_report(const std::string& path, const std::string& name) {
  if (!name.ends_with(".txt") || name.ends_with(".seen.txt")) return std::nullopt;
  std::string_view rest(name.data(), name.size() - 4);
  std::vector<std::string_view> pieces;
  while (pieces.size() < 3) {
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
  }
  pieces.push_back(rest);
  if (pieces.size() < 4) return std::nullopt;
  std::string_view kind = pieces[3].substr(0, pieces[3].find('-'));
  return UnseenReport{path, std::string(pieces[2]), std::string(kind)};
}

CrashNotice notice_for(const std::vector<UnseenReport>& reports) {
  bool all_hangs = std::all_of(reports.begin(), reports.end(), [](const auto& r) { return r.kind == "hang"; });
  bool all_window = std::all_of(reports.begin(), reports.end(), [](const auto& r) { return r.source == "window"; });
  CrashNotice n;
  n.title = all_hangs ? notice_title_hang : notice_title_closed;
  n.text = all_hangs ? notice_text_hang : all_window ? notice_text_window : notice_text_app;
  n.text += notice_text_tail;
  n.count = reports.size();
  return n;
}

std::optional<CrashNotice> take_crash_notice(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::path, UnseenReport>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (auto r = unseen_report(p.string(), utf8_lossy(p.filename().string()))) found.emplace_back(p, std::move(*r));
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UnseenReport> reports;
  for (auto& [path, report] : found) {
    reports.push_back(report);
    fs::path seen = path;
    seen.replace_extension("seen.txt");
    std::error_code ignored;
    fs::rename(path, seen, ignored);
  }
  return notice_for(reports);
}

fw::Reply cmd_crash_notice(fw::Call&, HostState&) {
  auto dir = crash_dir();
  if (!dir) return fw::Reply::null();
  auto notice = take_crash_notice(*dir);
  if (!notice) return fw::Reply::null();
  return fw::Reply::json({{"title", notice->title}, {"text", notice->text}, {"count", notice->count}, {"canShow", true}});
}

fw::Reply cmd_crash_folder(fw::Call&, HostState&) {
  auto dir = crash_dir();
  if (!dir) return fw::Reply::json(false);
  auto info = platform::file_info(*dir, true);
  if (!info || !info->is_dir) return fw::Reply::json(false);
  return fw::Reply::json(platform::open_with_system(*dir));
}

}  // namespace vorn
