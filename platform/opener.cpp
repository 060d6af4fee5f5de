#include "platform/opener.h"

#include <gio/gio.h>

namespace platform {

bool open_with_system(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_clear_error(&error);
  g_free(uri);
  return ok;
}

}  // namespace platform
