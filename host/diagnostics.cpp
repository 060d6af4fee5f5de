#include "host/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "commands/arguments.h"
#include "commands/text.h"
#include "framework/app.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/threads.h"

namespace vorn {

std::string page_log_line(const std::string& level, const std::string& text) {
  // A level is one word: its line breaks and other controls would start lines of their own.
  std::string one_line = level;
  for (char& c : one_line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return "page " + one_line + ": " + utf8_prefix(text, page_log_max_chars);
}

int eval_wait_seconds() {
  auto v = platform::env_value("VORN_EVAL_WAIT");
  if (!v) return default_eval_wait_s;
  auto n = parse_u64(*v);
  if (!n || *n > 86400u * 365) return default_eval_wait_s;
  return static_cast<int>(*n);
}

void start_script_thread() {
  if (!platform::env_is_set("VORN_PAGE_LOG")) return;
  auto script = platform::env_value("VORN_EVAL");
  if (!script) return;
  int wait = eval_wait_seconds();
  platform::spawn_detached("", [script = *script, wait] {
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    if (fw::window_exists("main")) fw::eval_script("main", script);
  });
}

void hold_loop_when_asked() {
  if (!platform::env_is_set("VORN_HOLD_LOOP")) return;
  fw::post([] {
    std::fputs("main loop held\n", stderr);
    std::fflush(stderr);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
}

fw::Reply cmd_page_log(fw::Call& call, HostState&) {
  std::string level = arg_text(call, "level");
  std::string text = arg_text(call, "text");
  auto target = platform::env_value("VORN_PAGE_LOG");
  if (!target) return fw::Reply::null();
  std::string line = page_log_line(level, text) + "\n";
  if (platform::is_absolute(*target)) platform::append_line(*target, line);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return fw::Reply::null();
}

}  // namespace vorn
