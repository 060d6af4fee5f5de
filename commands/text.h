#pragma once
// Text conversions the commands share.
#include <string>
#include <string_view>

namespace vorn {

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD (maximal subparts, as the
// standard decoders do).
std::string utf8_lossy(std::string_view bytes);
// The Unicode scalar value at s[i] of valid UTF-8 text, moving i past it.
char32_t next_char(std::string_view s, std::size_t& i);
// Appends a scalar value in UTF-8.
void append_utf8(std::string& out, char32_t c);
// Unicode scalar values, at most `max` of them.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace vorn
