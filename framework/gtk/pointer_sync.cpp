// The page's idea of where the pointer is, kept true when the window moves or resizes under a
// still pointer. X tells a window of no motion then, so the web view would go on hovering, and
// showing the tooltip of, whatever lay under the pointer before: after a click on the page's
// maximise button, its "Maximise" tooltip would come up where the button was. Once the window
// has settled, the web view is told of the pointer at its new place, as if it had moved there.
#include "framework/gtk/backend.h"

namespace fw {
namespace backend {
namespace {

gboolean tell_pointer(gpointer data) {
  Window* w = find_window(*static_cast<std::string*>(data));
  if (!w) return G_SOURCE_REMOVE;
  w->pointer_sync = 0;
  GtkWidget* view = GTK_WIDGET(w->view);
  GdkWindow* target = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!target || !pointer || !gtk_widget_get_mapped(view)) return G_SOURCE_REMOVE;
  // Only where the web view itself lies under the pointer (not the host's own widgets above it),
  // and not while a button is held: then a drag or the window manager has the pointer.
  if (gdk_device_get_window_at_position(pointer, nullptr, nullptr) != target) return G_SOURCE_REMOVE;
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(target, pointer, &x, &y, &mask);
  constexpr auto buttons = GdkModifierType(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK |
                                           GDK_BUTTON4_MASK | GDK_BUTTON5_MASK);
  if (mask & buttons) return G_SOURCE_REMOVE;
  double root_x = 0, root_y = 0;
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);
  GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
  e->motion.window = GDK_WINDOW(g_object_ref(target));
  e->motion.send_event = TRUE;
  e->motion.time = GDK_CURRENT_TIME;
  e->motion.x = x;
  e->motion.y = y;
  e->motion.x_root = root_x;
  e->motion.y_root = root_y;
  e->motion.state = mask;
  gdk_event_set_device(e, pointer);
  // Straight to the web view: put on the toolkit's queue, such a motion was at times lost. The
  // tooltip follows, as the web view names the one of what it now hovers.
  gtk_widget_event(view, e);
  gdk_event_free(e);
  return G_SOURCE_REMOVE;
}

void tell_pointer_soon(Window* w) {
  if (!w->pointer_sync)
    w->pointer_sync = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, tell_pointer, new std::string(w->label),
                                      [](gpointer label) { delete static_cast<std::string*>(label); });
}

// Moved: the pointer lies elsewhere on the page.
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  Window* w = find_window(*static_cast<std::string*>(data));
  if (!w) return FALSE;
  GdkRectangle now{e->x, e->y, e->width, e->height};
  if (gdk_rectangle_equal(&now, &w->placed)) return FALSE;
  w->placed = now;
  tell_pointer_soon(w);
  return FALSE;
}

// Resized: once the web view has its new size, so that the page is laid out anew when it hears.
void on_resized(GtkWidget* view, GdkRectangle*, gpointer) {
  if (Window* w = window_of_view(WEBKIT_WEB_VIEW(view))) tell_pointer_soon(w);
}

}  // namespace

void keep_pointer_known(Window* w) {
  g_signal_connect_data(w->gtk, "configure-event", G_CALLBACK(on_configure), new std::string(w->label),
                        [](gpointer label, GClosure*) { delete static_cast<std::string*>(label); }, GConnectFlags(0));
  g_signal_connect_after(w->view, "size-allocate", G_CALLBACK(on_resized), nullptr);
}

void forget_pointer(Window* w) {
  if (w->pointer_sync) g_source_remove(w->pointer_sync);
  w->pointer_sync = 0;
}

}  // namespace backend
}  // namespace fw
