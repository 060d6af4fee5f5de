#include "platform/env.h"

#include <cstdlib>

namespace platform {

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace platform
