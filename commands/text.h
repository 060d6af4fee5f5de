#pragma once
// Text conversions the commands share.
#include <string>
#include <string_view>

namespace vorn {

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD (maximal subparts, as the
// standard decoders do).
std::string utf8_lossy(std::string_view bytes);
// Unicode scalar values, at most `max` of them.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace vorn
