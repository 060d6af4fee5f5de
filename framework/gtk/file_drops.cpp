// Files dropped on a window from another program. The web view would give the page only their
// contents, never where they are, so such a drop is taken here: the program is told the paths
// (they count as the user's choice) and the window's page hears them as the event
// `files_dropped_event`. A drag that starts inside the page stays the page's own.
#include "framework/gtk/backend.h"
#include "framework/json_text.h"

namespace fw {
namespace backend {
namespace {

constexpr const char* taking_drop = "vorn-taking-drop";

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A file address names a file of this computer when it has no host, "localhost", or this
// machine's own name; any other host's path is not ours to open, even where one like it exists.
bool names_this_computer(const char* host) {
  return !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0 ||
         g_ascii_strcasecmp(host, g_get_host_name()) == 0;
}

bool offers_uris(GdkDragContext* context) {
  for (GList* it = gdk_drag_context_list_targets(context); it; it = it->next)
    if (GDK_POINTER_TO_ATOM(it->data) == uri_list()) return true;
  return false;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context) || !offers_uris(context)) return FALSE;
  g_object_set_data(G_OBJECT(context), taking_drop, GINT_TO_POINTER(1));
  gtk_drag_get_data(view, context, uri_list(), time);
  return TRUE;  // the web view does not see this drop
}

void on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer) {
  // The web view asks for the data itself while a drag passes over it: those answers are its own.
  if (!g_object_get_data(G_OBJECT(context), taking_drop) || gtk_selection_data_get_target(data) != uri_list()) return;
  g_object_set_data(G_OBJECT(context), taking_drop, nullptr);
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // The name's own bytes, whatever their encoding; addresses that are not local files go.
      gchar* host = nullptr;
      if (gchar* path = g_filename_from_uri(*u, &host, nullptr)) {
        if (names_this_computer(host)) paths.emplace_back(path);
        g_free(path);
      }
      g_free(host);
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  Window* w = window_of_view(WEBKIT_WEB_VIEW(view));
  if (!w || paths.empty()) return;
  if (g->app.files_dropped) g->app.files_dropped(w->label, paths);
  if (!w->listens.count(files_dropped_event)) return;
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  send_event(w, files_dropped_event, write_json(Json{{"paths", list}}));
}

}  // namespace

void take_file_drops(Window* w) {
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
}

}  // namespace backend
}  // namespace fw
