#pragma once
// PDFs read back by the installed tools (pdfinfo, qpdf), never by the scans under test.
#include <cstdio>
#include <string>

namespace testing_support {

struct ToolRun {
  int status;
  std::string output;
};
inline ToolRun run_tool(const std::string& command) {
  ToolRun r{-1, {}};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = pclose(p);
  return r;
}

// The rotation of each of the first `pages` pages as pdfinfo reads it, "0,90,0".
inline std::string rotations(const std::string& path, int pages) {
  ToolRun r = run_tool("pdfinfo -f 1 -l " + std::to_string(pages) + " '" + path + "'");
  std::string out;
  for (std::size_t at = 0; (at = r.output.find(" rot:", at)) != std::string::npos; ++at) {
    std::size_t v = r.output.find_first_not_of(' ', at + 5);
    if (!out.empty()) out += ",";
    out += r.output.substr(v, r.output.find('\n', v) - v);
  }
  return out;
}

}  // namespace testing_support
