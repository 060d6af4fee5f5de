#include "platform/desktop_theme.h"

#include <gio/gio.h>

#include <cstring>
#include <string>

#include "platform/env.h"

namespace platform {

std::optional<bool> desktop_prefers_dark() {
  if (auto theme = env_value("GTK_THEME")) {
    if (theme->find(":dark") != std::string::npos || theme->ends_with("-dark")) return true;
  }
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  std::optional<bool> answer;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    if (std::strcmp(scheme, "prefer-dark") == 0) answer = true;
    else if (std::strcmp(scheme, "prefer-light") == 0) answer = false;
    g_free(scheme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return answer;
}

}  // namespace platform
