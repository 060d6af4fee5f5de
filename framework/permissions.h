#pragma once
#include <string_view>
#include <vector>
#include <string>

namespace fw {

// A pattern in which "*" stands for any run of characters, every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);
bool url_allowed(const std::vector<std::string>& patterns, std::string_view url);

}  // namespace fw
