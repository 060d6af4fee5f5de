#pragma once
#include <optional>

namespace platform {

// The desktop's own dark-style preference: true for dark, false for an explicit light
// preference, nothing when the desktop states none.
std::optional<bool> desktop_prefers_dark();

}  // namespace platform
