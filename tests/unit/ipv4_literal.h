#pragma once
// An address the test writes in dotted form, in host byte order as the network code takes it.
#include <cstdint>

#include "platform/ipv4.h"

namespace testing_support {

inline std::uint32_t ip(const char* text) { return *platform::parse_ipv4(text); }

}  // namespace testing_support
