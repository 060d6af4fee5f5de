// Edges that resize a window without a system frame: thin strips over its borders, above the
// web view, each with its pointer shape, that hand a press to the window manager as a resize.
// They go while the window is maximised or fills the screen, where there is nothing to resize.
#include <algorithm>

#include "framework/gtk/backend.h"

namespace fw {
namespace backend {
namespace {

// Device pixels: how deep a border takes a resize, and how far along the border a corner
// reaches.
constexpr int edge_depth = 6;
constexpr int corner_reach = 16;

enum class Extent { fill, depth, reach };

struct EdgePiece {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign, valign;
  Extent width, height;
};

// The sides first, then the corners above them: each corner has an arm along either side.
constexpr EdgePiece pieces[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, Extent::fill, Extent::depth},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, Extent::fill, Extent::depth},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, Extent::depth, Extent::fill},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, Extent::depth, Extent::fill},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, Extent::reach, Extent::depth},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, Extent::depth, Extent::reach},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, Extent::reach, Extent::depth},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, Extent::depth, Extent::reach},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, Extent::reach, Extent::depth},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, Extent::depth, Extent::reach},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, Extent::reach, Extent::depth},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, Extent::depth, Extent::reach},
};

const EdgePiece* piece_of(GtkWidget* widget) {
  return static_cast<const EdgePiece*>(g_object_get_data(G_OBJECT(widget), "vorn-resize-edge"));
}

// Toolkit pixels for the device pixels wanted, at least one.
int toolkit_pixels(Extent e, int scale) {
  int device = e == Extent::depth ? edge_depth : corner_reach;
  return std::max(1, (device + scale - 1) / scale);
}

void size_piece(GtkWidget* widget, const EdgePiece& p, int scale) {
  int width = p.width == Extent::fill ? -1 : toolkit_pixels(p.width, scale);
  int height = p.height == Extent::fill ? -1 : toolkit_pixels(p.height, scale);
  gtk_widget_set_size_request(widget, width, height);
}

void for_each_piece(GtkOverlay* layers, const std::function<void(GtkWidget*, const EdgePiece&)>& fn) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(layers));
  for (GList* it = children; it; it = it->next) {
    auto* child = static_cast<GtkWidget*>(it->data);
    if (const EdgePiece* p = piece_of(child)) fn(child, *p);
  }
  g_list_free(children);
}

gboolean on_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  const EdgePiece* p = piece_of(widget);
  if (!p || e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return TRUE;
  gtk_window_begin_resize_drag(GTK_WINDOW(data), p->edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

void on_realize(GtkWidget* widget, gpointer) {
  const EdgePiece* p = piece_of(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!p || !gw) return;
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), p->cursor);
  gdk_window_set_cursor(gw, cursor);
  if (cursor) g_object_unref(cursor);
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer layers) {
  constexpr auto whole_screen = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  if (!(e->changed_mask & whole_screen)) return FALSE;
  bool show = !(e->new_window_state & whole_screen);
  for_each_piece(GTK_OVERLAY(layers), [show](GtkWidget* piece, const EdgePiece&) { gtk_widget_set_visible(piece, show); });
  return FALSE;
}

void on_scale(GtkWidget* window, GParamSpec*, gpointer layers) {
  int scale = gtk_widget_get_scale_factor(window);
  for_each_piece(GTK_OVERLAY(layers), [scale](GtkWidget* piece, const EdgePiece& p) { size_piece(piece, p, scale); });
}

}  // namespace

void add_resize_edges(Window* w) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->gtk));
  for (const EdgePiece& p : pieces) {
    GtkWidget* area = gtk_drawing_area_new();
    g_object_set_data(G_OBJECT(area), "vorn-resize-edge", const_cast<EdgePiece*>(&p));
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_halign(area, p.halign);
    gtk_widget_set_valign(area, p.valign);
    size_piece(area, p, scale);
    g_signal_connect(area, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(area, "button-press-event", G_CALLBACK(on_press), w->gtk);
    gtk_overlay_add_overlay(w->layers, area);
    gtk_widget_show(area);
  }
  // The overlay lives as long as the window whose signals these are.
  g_signal_connect(w->gtk, "window-state-event", G_CALLBACK(on_state), w->layers);
  g_signal_connect(w->gtk, "notify::scale-factor", G_CALLBACK(on_scale), w->layers);
}

}  // namespace backend
}  // namespace fw
