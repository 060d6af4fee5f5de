#pragma once
// Crash reports: one small text file per failure in the per-user crash folder, the panic hook
// and the fault filter that write them, and the notice that tells the user on the next start.
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "framework/channel.h"

namespace vorn {

struct HostState;

inline constexpr std::size_t crash_reports_kept = 20;
inline constexpr const char* build_os_name = "linux";
inline constexpr const char* build_cpu_name = "x86_64";

inline constexpr const char* panic_what = "Vorn Viewer stopped with an internal error";
inline constexpr const char* exception_what = "Vorn Viewer stopped with an error Windows reported";

inline constexpr const char* notice_title_hang = "Vorn Viewer stopped responding";
inline constexpr const char* notice_title_closed = "Vorn Viewer closed unexpectedly";
inline constexpr const char* notice_text_hang = "Its window stopped answering and was loaded again.";
inline constexpr const char* notice_text_window = "Its window closed because of an error.";
inline constexpr const char* notice_text_app = "It stopped because of an error.";
inline constexpr const char* notice_text_tail =
    " If it keeps happening, contact support: the details are in Vorn Viewer's Logs folder, under crashes.";

// ---- moments and names -------------------------------------------------------------------

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};
// Days since 1970-01-01 to a proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC; a moment before 1970 counts as 1970-01-01T00:00:00Z.
std::string crash_moment(std::int64_t unix_seconds);
// "YYYYMMDD-HHMMSS" from the digits of a moment.
std::string crash_stamp(std::string_view moment);

// ---- the folder and the writer -----------------------------------------------------------

// The crash folder: the local application-data folder joined with "Vorn Viewer", "Logs",
// "crashes". Not created here.
std::optional<std::string> crash_dir();
// Fixes the folder for the rest of the process (start-up, before anything else); false when
// there is none.
bool fix_crash_dir();

// Writes one report; the path written, or nothing (no folder, or the write failed). Callable
// from any thread. A name already taken is never reused: the numbered names follow.
std::optional<std::string> write_crash_report(std::string_view source, std::string_view kind,
                                              std::string_view what, std::string_view details);
// The same into a given folder at a given moment.
std::optional<std::string> write_crash_report_in(const std::string& dir, std::int64_t unix_seconds,
                                                 std::string_view source, std::string_view kind,
                                                 std::string_view what, std::string_view details);

// ---- panics and faults -------------------------------------------------------------------

struct PanicInfo {
  std::string message;  // empty when the payload was not text
  std::string file;
  std::uint32_t line = 0;
};
using PanicHook = std::function<void(const PanicInfo&)>;

std::string panic_text(const PanicInfo& info, const std::string& thread, const std::string& backtrace);
std::string exception_text(std::uint32_t code, const char* module, std::uintptr_t offset, const char* thread);

// Ends the process after the panic hook ran: no unwinding, nothing survives.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());
// Takes the installed hook out (leaving the default, which prints the panic on standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// Sets the crash flag and writes the app crash report of a panic.
void panic_hook(const PanicInfo& info);
// Installs panic_hook before the hook installed now, and routes uncaught exceptions to it.
void install_panic_hook();
// Installs the fault filter, at most once per process.
void install_exception_filter();
bool crash_flag();

// ---- the notice --------------------------------------------------------------------------

struct UnseenReport {
  std::string path, source, kind;
};
struct CrashNotice {
  std::string title, text;
  std::size_t count = 0;
};
// A report not yet shown, read from its file name; nothing when the name is not one.
std::optional<UnseenReport> unseen_report(const std::string& path, const std::string& name);
CrashNotice notice_for(const std::vector<UnseenReport>& reports);
// The notice for the folder's unseen reports, which are then marked seen; nothing when none.
std::optional<CrashNotice> take_crash_notice(const std::string& dir);

fw::Reply cmd_crash_notice(fw::Call& call, HostState& state);
fw::Reply cmd_crash_folder(fw::Call& call, HostState& state);

}  // namespace vorn
