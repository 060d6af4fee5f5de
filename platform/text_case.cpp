#include "platform/text_case.h"

#include <glib.h>

namespace platform {

char32_t lower_first(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
}

}  // namespace platform
