#pragma once
// Small helpers for protocol and file text that is ASCII where it matters.
#include <string_view>

namespace platform {

// Spaces, tabs, line ends, form feeds and vertical tabs trimmed from both ends.
inline std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

}  // namespace platform
