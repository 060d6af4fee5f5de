#pragma once
// The launch log: an optional plain-text file of what happens while copies of the program
// start, find each other and hand over files. Off unless VORN_LAUNCH_LOG is set or the marker
// file sits in the Logs folder; it never fails a caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr const char* launch_log_marker = "launch-log.on";
inline constexpr const char* launch_log_name = "launch.log";

// Fixes the instant that every line's "+N ms" counts from, when it is not fixed yet.
void launch_clock();
// Writes one line, or nothing when there is no destination. Callable from any thread.
void launch_log(std::string_view message);

// "{epoch ms} pid {pid} +{ms since start} ms {message}\n"
std::string launch_log_line(std::uint64_t wall_ms, long pid, std::uint64_t since_ms, std::string_view message);
// Where lines go: the file VORN_LAUNCH_LOG names, else launch.log in the crash folder's parent
// when the marker is there, else nowhere yet.
std::optional<std::string> launch_log_destination(const std::optional<std::string>& variable,
                                                  const std::optional<std::string>& crash_folder);

}  // namespace vorn
