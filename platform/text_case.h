#pragma once
// Letter case beyond ASCII.
namespace platform {

// The first character of the Unicode lower-case mapping of `c` (c itself when it has none).
char32_t lower_first(char32_t c);

}  // namespace platform
