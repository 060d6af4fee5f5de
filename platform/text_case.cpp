#include "platform/text_case.h"

#include <glib.h>

namespace platform {

std::string lowercase(const std::string& utf8) {
  gchar* lower = g_utf8_strdown(utf8.c_str(), static_cast<gssize>(utf8.size()));
  std::string out = lower ? lower : "";
  g_free(lower);
  return out;
}

}  // namespace platform
