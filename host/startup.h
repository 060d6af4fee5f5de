#pragma once
// The life of the process: the entry with its --version answer, the ordered start-up, the
// event loop, and the clean-up when the last window has closed.
#include <functional>
#include <string>
#include <vector>

namespace vorn {

inline constexpr const char* version_line = "Vorn Viewer 2.9.0\n";
inline constexpr std::size_t context_stack_bytes = 8'388'608;
inline constexpr int no_display_exit_code = 1;

// The variables that make a copy stand alone, in the order they are looked at.
inline constexpr const char* stand_alone_variables[] = {
    "WEBVIEW2_USER_DATA_FOLDER", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "VORN_EVAL",
    "VORN_SNAPSHOT", "VORN_CRASH_TEST", "VORN_ALONE"};

struct HostState;

int entry_point(const std::vector<std::string>& args);
// Starts the program. `adjust`, when given, sees the host state once its outside facilities
// are set and before anything uses them (test builds replace the clock or the deployer there).
[[noreturn]] void run(const std::vector<std::string>& args,
                      const std::function<void(HostState&)>& adjust = {});
// The first stand-alone variable that is set, or nullptr.
const char* stand_alone_reason();
// The first argument after the program name that names an existing file and does not begin
// with "-", made absolute against the current folder; empty when there is none.
std::string start_file(const std::vector<std::string>& args);

}  // namespace vorn
