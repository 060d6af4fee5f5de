#pragma once
// Environment variables. A variable counts as set when it exists, whatever its value.
#include <optional>
#include <string>

namespace platform {

bool env_is_set(const char* name);
std::optional<std::string> env_value(const char* name);

}  // namespace platform
