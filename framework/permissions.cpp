#include "framework/permissions.h"

namespace fw {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-track point: linear enough for short patterns.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_allowed(const std::vector<std::string>& patterns, std::string_view url) {
  for (const auto& p : patterns)
    if (glob_match(p, url)) return true;
  return false;
}

}  // namespace fw
