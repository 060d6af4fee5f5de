#include "host/launch_log.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "host/crash_reports.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/process.h"

namespace vorn {

namespace {

std::once_flag g_clock_once;
std::chrono::steady_clock::time_point g_clock_start;

std::mutex g_mu;  // the destination, and the writing: a process's lines never interleave
std::optional<std::string> g_destination;

}  // namespace

void launch_clock() {
  std::call_once(g_clock_once, [] { g_clock_start = std::chrono::steady_clock::now(); });
}

std::string launch_log_line(std::uint64_t wall_ms, long pid, std::uint64_t since_ms, std::string_view message) {
  std::string line = std::to_string(wall_ms) + " pid " + std::to_string(pid) + " +" + std::to_string(since_ms) + " ms ";
  line += message;
  line += "\n";
  return line;
}

std::optional<std::string> launch_log_destination(const std::optional<std::string>& variable,
                                                  const std::optional<std::string>& crash_folder) {
  if (variable) return variable;
  if (!crash_folder) return std::nullopt;
  std::string logs = platform::path_dir(*crash_folder);
  if (!platform::file_info(platform::join_path(logs, launch_log_marker), true)) return std::nullopt;
  return platform::join_path(logs, launch_log_name);
}

void launch_log(std::string_view message) {
  std::lock_guard lock(g_mu);
  // Once found, the destination stays for the rest of the process.
  if (!g_destination) g_destination = launch_log_destination(platform::env_value("VORN_LAUNCH_LOG"), crash_dir());
  launch_clock();
  auto since = std::chrono::steady_clock::now() - g_clock_start;
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  if (!g_destination) return;
  // The whole line in one append, so that lines of two copies sharing the file never mix.
  platform::append_line(*g_destination,
                        launch_log_line(wall_ms < 0 ? 0 : static_cast<std::uint64_t>(wall_ms), platform::process_id(),
                                        static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::milliseconds>(since).count()),
                                        message));
}

}  // namespace vorn
