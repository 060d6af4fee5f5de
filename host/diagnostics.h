#pragma once
// Aids for exercising the program from outside: a script run in the first window after a wait
// (VORN_EVAL, VORN_EVAL_WAIT), a log of the page's own lines (VORN_PAGE_LOG, page_log), and a
// main loop held on purpose (VORN_HOLD_LOOP).
#include <string>

#include "framework/channel.h"

namespace vorn {

struct HostState;

inline constexpr int default_eval_wait_s = 8;
inline constexpr std::size_t page_log_max_chars = 2000;

// "page {level}: {text}" with the text cut to its first 2000 characters; the level's control
// characters (its line breaks above all) become spaces.
std::string page_log_line(const std::string& level, const std::string& text);
int eval_wait_seconds();  // VORN_EVAL_WAIT, or 8
// Starts the script thread when VORN_PAGE_LOG is set and VORN_EVAL holds a script.
void start_script_thread();
// When VORN_HOLD_LOOP is set (any value), holds the main loop for good once it runs, after
// writing "main loop held" to standard error: how a program that stopped answering meets a
// request to end, tried on purpose.
void hold_loop_when_asked();

fw::Reply cmd_page_log(fw::Call& call, HostState& st);

}  // namespace vorn
