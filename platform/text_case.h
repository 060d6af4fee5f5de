#pragma once
// Letter case beyond ASCII.
#include <string>

namespace platform {

// The Unicode lower-case mapping of every character of a UTF-8 text (which must be valid).
std::string lowercase(const std::string& utf8);
// The first character of the Unicode lower-case mapping of `c` (c itself when it has none).
char32_t lower_first(char32_t c);

}  // namespace platform
