#pragma once
#include <string>

namespace platform {

// The calling thread's call stack, one frame a line: number, function (when the module exports
// it), module file name and offset, for example "   3: vorn::panic(...) (vorn-viewer+0x1a2b3)".
std::string backtrace_text();

}  // namespace platform
