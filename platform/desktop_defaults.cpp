#include "platform/desktop_defaults.h"

#include <gio/gio.h>

#include <mutex>

namespace platform {

namespace {

std::mutex changes_mu;

struct Waiting {
  bool noticed = false;
  bool time_up = false;
};

void on_changed(GAppInfoMonitor*, gpointer data) { static_cast<Waiting*>(data)->noticed = true; }

gboolean on_time_up(gpointer data) {
  static_cast<Waiting*>(data)->time_up = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> default_application(const std::string& mime_type) {
  GAppInfo* app = g_app_info_get_default_for_type(mime_type.c_str(), FALSE);
  if (!app) return std::nullopt;
  std::optional<std::string> id;
  if (const char* name = g_app_info_get_id(app)) id = name;
  g_object_unref(app);
  return id;
}

std::optional<std::set<std::string>> types_set_to(std::string_view list_text, const std::string& desktop_id) {
  // The very parser and calls GIO reads the list with: a list it leaves out is not read here
  // either, and of two lines for one type the same one counts.
  GKeyFile* file = g_key_file_new();
  if (!g_key_file_load_from_data(file, list_text.data(), list_text.size(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_free(file);
    return std::nullopt;
  }
  std::set<std::string> types;
  constexpr const char* group = "Default Applications";
  gchar** keys = g_key_file_get_keys(file, group, nullptr, nullptr);
  for (gchar** key = keys; key && *key; ++key) {
    gchar** apps = g_key_file_get_string_list(file, group, *key, nullptr, nullptr);
    for (gchar** app = apps; app && *app; ++app) {
      if (desktop_id == *app) {
        types.insert(unaliased_mime_type(*key));
        break;
      }
    }
    g_strfreev(apps);
  }
  g_strfreev(keys);
  g_key_file_free(file);
  return types;
}

std::string unaliased_mime_type(const std::string& name) {
  gchar* type = g_content_type_from_mime_type(name.c_str());
  std::string out = type ? type : name;
  g_free(type);
  return out;
}

void change_default_applications(const std::function<bool()>& change) {
  std::lock_guard lock(changes_mu);
  // GIO keeps what it read of each folder until its watch on the folder reports a change, then
  // reads it again when next asked, and says so to every monitor. It watches only folders it
  // has read: ask once first, so that the folder about to change is read and watched.
  default_application("text/plain");

  // A context of this call's own, where the monitor says it: nothing else runs in it.
  struct Listening {
    GMainContext* context = g_main_context_new();
    GAppInfoMonitor* monitor = nullptr;
    gulong handler = 0;
    Waiting waiting;
    Listening() {
      g_main_context_push_thread_default(context);
      monitor = g_app_info_monitor_get();
      handler = g_signal_connect(monitor, "changed", G_CALLBACK(on_changed), &waiting);
    }
    ~Listening() {
      g_signal_handler_disconnect(monitor, handler);
      g_object_unref(monitor);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  } listening;
  if (!change()) return;
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(notice_limit).count()));
  g_source_set_callback(timer, on_time_up, &listening.waiting, nullptr);
  g_source_attach(timer, listening.context);
  while (!listening.waiting.noticed && !listening.waiting.time_up) g_main_context_iteration(listening.context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace platform
