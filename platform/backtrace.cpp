#include "platform/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string backtrace_text() {
  void* frames[128];
  int n = backtrace(frames, 128);
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    Dl_info dl{};
    std::string function = "?";
    std::string module = "?";
    std::uintptr_t offset = pc;
    if (dladdr(frames[i], &dl)) {
      if (dl.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
        function = status == 0 && demangled ? demangled : dl.dli_sname;
        std::free(demangled);
      }
      if (dl.dli_fname) {
        const char* slash = std::strrchr(dl.dli_fname, '/');
        module = slash ? slash + 1 : dl.dli_fname;
        offset = pc - reinterpret_cast<std::uintptr_t>(dl.dli_fbase);
      }
    }
    char line[64];
    std::snprintf(line, sizeof line, "%4d: ", i);
    out += line;
    out += function + " (" + module;
    std::snprintf(line, sizeof line, "+0x%zx)\n", static_cast<std::size_t>(offset));
    out += line;
  }
  return out;
}

}  // namespace platform
