#pragma once
#include "platform/registry.h"

namespace vorn {

// This user's registry stand-in, kept under the program's local data folder (or, when that
// cannot be had, under the temporary folder).
platform::Registry& user_registry();

}  // namespace vorn
