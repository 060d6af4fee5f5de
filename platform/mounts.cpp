#include "platform/mounts.h"

#include <gio/gio.h>
#include <gio/gunixmounts.h>

#include <cstring>
#include <memory>

#include "platform/dir_listing.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/session_bus_address.h"

namespace platform {

namespace {

constexpr const char* network_types[] = {"cifs", "smb3", "smbfs", "nfs", "nfs4", "fuse.sshfs", "davfs"};

bool is_network_type(const char* type) {
  if (!type) return false;
  for (const char* t : network_types)
    if (std::strcmp(t, type) == 0) return true;
  return false;
}

template <typename Each>
void for_each_mount(Each each) {
  GList* mounts = g_unix_mounts_get(nullptr);
  for (GList* it = mounts; it; it = it->next) each(static_cast<GUnixMountEntry*>(it->data));
  g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
}

std::string take_text(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The value of `key` in gvfs's "type:key=value,key=value" mount names, %-escapes undone.
std::string gvfs_value(const std::string& entry, const std::string& key) {
  auto colon = entry.find(':');
  if (colon == std::string::npos) return {};
  std::string rest = entry.substr(colon + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(start, end - start);
    if (pair.starts_with(key + "=")) return take_text(g_uri_unescape_string(pair.c_str() + key.size() + 1, nullptr));
    start = end + 1;
  }
  return {};
}

}  // namespace

std::vector<MountedPlace> local_volumes() {
  std::vector<MountedPlace> out;
  for_each_mount([&](GUnixMountEntry* m) {
    if (is_network_type(g_unix_mount_get_fs_type(m)) || !g_unix_mount_guess_should_display(m)) return;
    out.push_back({take_text(g_unix_mount_guess_name(m)), g_unix_mount_get_mount_path(m)});
  });
  return out;
}

std::string gvfs_mount_name(const std::string& entry) {
  if (entry.starts_with("smb-share:")) {
    std::string server = gvfs_value(entry, "server"), share = gvfs_value(entry, "share");
    if (!server.empty() && !share.empty()) return share + " on " + server;
  }
  std::string host = gvfs_value(entry, "host");
  return host.empty() ? entry : host;
}

std::vector<MountedPlace> network_mounts() {
  std::vector<MountedPlace> out;
  for_each_mount([&](GUnixMountEntry* m) {
    if (!is_network_type(g_unix_mount_get_fs_type(m))) return;
    out.push_back({g_unix_mount_get_device_path(m), g_unix_mount_get_mount_path(m)});
  });
  // gvfs keeps its FUSE folder in the session's runtime folder, never in a stand-in for it.
  auto runtime = env_value("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return out;
  std::string fuse = join_path(*runtime, "gvfs");
  auto entries = list_folder(fuse, [](std::string_view) { return true; }, nullptr);
  if (!entries) return out;
  for (const DirEntry& e : *entries) out.push_back({gvfs_mount_name(e.name), join_path(fuse, e.name)});
  return out;
}

bool can_mount_smb() {
  // GIO's volume daemon is reached over the session bus.
  if (!has_session_bus()) return false;
  const gchar* const* schemes = g_vfs_get_supported_uri_schemes(g_vfs_get_default());
  for (; schemes && *schemes; ++schemes)
    if (std::strcmp(*schemes, "smb") == 0) return true;
  return false;
}

namespace {

// What the mount's callback reports. Shared with the callback, which may outlive a mount that
// was given up on.
struct MountWait {
  bool done = false;
  bool mounted = false;
};

void ask_password(GMountOperation* op, gchar*, gchar*, gchar*, GAskPasswordFlags flags, gpointer) {
  // A guest look only: a share that wants a password is not mounted from here.
  if (flags & G_ASK_PASSWORD_ANONYMOUS_SUPPORTED) {
    g_mount_operation_set_anonymous(op, TRUE);
    g_mount_operation_reply(op, G_MOUNT_OPERATION_HANDLED);
  } else {
    g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
  }
}

void ask_question(GMountOperation* op, gchar*, gchar**, gpointer) {
  g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
}

}  // namespace

std::optional<std::string> mount_smb_share(const std::string& host, const std::string& share,
                                           std::chrono::milliseconds limit) {
  if (!can_mount_smb()) return std::nullopt;
  std::string uri = "smb://" + host + "/" + take_text(g_uri_escape_string(share.c_str(), nullptr, FALSE)) + "/";

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GFile* file = g_file_new_for_uri(uri.c_str());
  GMountOperation* op = g_mount_operation_new();
  g_signal_connect(op, "ask-password", G_CALLBACK(ask_password), nullptr);
  g_signal_connect(op, "ask-question", G_CALLBACK(ask_question), nullptr);
  GCancellable* cancel = g_cancellable_new();

  auto* wait = new std::shared_ptr<MountWait>(std::make_shared<MountWait>());
  std::shared_ptr<MountWait> state = *wait;
  g_file_mount_enclosing_volume(
      file, G_MOUNT_MOUNT_NONE, op, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<std::shared_ptr<MountWait>*>(data);
        GError* error = nullptr;
        bool ok = g_file_mount_enclosing_volume_finish(G_FILE(source), result, &error) ||
                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ALREADY_MOUNTED);
        g_clear_error(&error);
        (*w)->mounted = ok;
        (*w)->done = true;
        delete w;
      },
      wait);

  // At the limit the mount is cancelled; a daemon that does not take even that is given up on.
  bool given_up = false;
  auto cancel_at = [](gpointer c) -> gboolean {
    g_cancellable_cancel(G_CANCELLABLE(c));
    return G_SOURCE_REMOVE;
  };
  auto give_up_at = [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  };
  GSource* limit_source = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(limit_source, cancel_at, cancel, nullptr);
  g_source_attach(limit_source, context);
  GSource* last_source = g_timeout_source_new(static_cast<guint>(limit.count()) + 5000);
  g_source_set_callback(last_source, give_up_at, &given_up, nullptr);
  g_source_attach(last_source, context);
  while (!state->done && !given_up) g_main_context_iteration(context, TRUE);
  g_source_destroy(limit_source);
  g_source_destroy(last_source);
  g_source_unref(limit_source);
  g_source_unref(last_source);

  std::optional<std::string> path;
  if (state->mounted) {
    if (char* p = g_file_get_path(file)) path = take_text(p);
  }
  g_main_context_pop_thread_default(context);
  g_object_unref(cancel);
  g_object_unref(op);
  g_object_unref(file);
  g_main_context_unref(context);
  return path;
}

}  // namespace platform
