#include "cast/token.h"

#include <stdexcept>

#include "platform/crypto.h"
#include "platform/secure_random.h"

namespace cast {

std::string random_token() {
  std::uint8_t bytes[16];
  if (!platform::secure_random(bytes, sizeof bytes)) throw std::runtime_error("no secure random numbers");
  return platform::hex_lower(bytes);
}

bool same_token(std::string_view a, std::string_view b) {
  // Only the length may show; the token's length is no secret.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace cast
