#pragma once
#include <string>

namespace platform {

// The Unicode lower-case mapping of every character of a UTF-8 text (which must be valid).
std::string lowercase(const std::string& utf8);

}  // namespace platform
