#include "platform/text_case.h"

#include <glib.h>

namespace platform {

std::string lowercase(const std::string& utf8) {
  gchar* lower = g_utf8_strdown(utf8.c_str(), static_cast<gssize>(utf8.size()));
  std::string out = lower ? lower : "";
  g_free(lower);
  return out;
}

char32_t lower_first(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
}

}  // namespace platform
