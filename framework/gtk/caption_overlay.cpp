// A button of the host's own over the page: a drawing area in the window's overlay, above the
// web view, that shows the picture the host paints and tells the host where the pointer is.
// Where it lies the page gets no pointer events.
#include <algorithm>
#include <cstring>

#include "framework/gtk/backend.h"

namespace fw {
namespace backend {
namespace {

struct PageButton {
  std::function<void(ButtonInput)> input;
  cairo_surface_t* picture = nullptr;  // device pixels
  ~PageButton() {
    if (picture) cairo_surface_destroy(picture);
  }
};

PageButton* button_of(GtkWidget* widget) {
  return static_cast<PageButton*>(g_object_get_data(G_OBJECT(widget), "vorn-page-button"));
}

bool inside(GtkWidget* widget, double x, double y) {
  return x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(widget) && y < gtk_widget_get_allocated_height(widget);
}

void tell(GtkWidget* widget, ButtonInput in) {
  if (PageButton* b = button_of(widget); b && b->input) b->input(in);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  PageButton* b = button_of(widget);
  if (!b || !b->picture) return TRUE;
  cairo_surface_set_device_scale(b->picture, gtk_widget_get_scale_factor(widget),
                                 gtk_widget_get_scale_factor(widget));
  // Over the page, as a layered window is over what lies behind it.
  cairo_set_source_surface(cr, b->picture, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer) {
  tell(widget, inside(widget, e->x, e->y) ? ButtonInput::over : ButtonInput::away);
  return TRUE;
}

gboolean on_crossing(GtkWidget* widget, GdkEventCrossing* e, gpointer) {
  tell(widget, e->type == GDK_ENTER_NOTIFY ? ButtonInput::over : ButtonInput::away);
  return TRUE;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* e, gpointer) {
  // A double click's extra event adds nothing: its second press came as a press already.
  if (e->button == GDK_BUTTON_PRIMARY && e->type == GDK_BUTTON_PRESS) tell(widget, ButtonInput::pressed);
  return TRUE;
}

gboolean on_release(GtkWidget* widget, GdkEventButton* e, gpointer) {
  if (e->button == GDK_BUTTON_PRIMARY)
    tell(widget, inside(widget, e->x, e->y) ? ButtonInput::released_over : ButtonInput::released_away);
  return TRUE;
}

GtkWidget* make_button(Window* w, std::function<void(ButtonInput)> input) {
  GtkWidget* area = gtk_drawing_area_new();
  g_object_set_data_full(G_OBJECT(area), "vorn-page-button", new PageButton{std::move(input)},
                         [](gpointer p) { delete static_cast<PageButton*>(p); });
  gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  gtk_widget_set_halign(area, GTK_ALIGN_START);
  gtk_widget_set_valign(area, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(area, TRUE);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(area, "enter-notify-event", G_CALLBACK(on_crossing), nullptr);
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(on_crossing), nullptr);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(on_release), nullptr);
  gtk_overlay_add_overlay(w->layers, area);
  return area;
}

}  // namespace
}  // namespace backend

using namespace backend;

std::optional<double> window_scale(const std::string& label) {
  return on_main_sync([&]() -> std::optional<double> {
    Window* w = find_window(label);
    if (!w || !w->view) return std::nullopt;
    return gtk_widget_get_scale_factor(GTK_WIDGET(w->view)) * webkit_web_view_get_zoom_level(w->view);
  });
}

std::optional<std::string> make_page_button(const std::string& label, std::function<void(ButtonInput)> input) {
  return on_main_sync([&]() -> std::optional<std::string> {
    Window* w = find_window(label);
    if (!w || !w->layers) return "window not found";
    if (w->page_button) gtk_widget_destroy(w->page_button);
    w->page_button = make_button(w, std::move(input));
    return std::nullopt;
  });
}

void place_page_button(const std::string& label, std::optional<DeviceRect> rect) {
  on_main_sync([&] {
    Window* w = find_window(label);
    if (!w || !w->page_button) return;
    GtkWidget* area = w->page_button;
    if (!rect || rect->width < 1 || rect->height < 1) {
      gtk_widget_hide(area);
      return;
    }
    // Toolkit pixels: the device rectangle's edges, rounded outwards, and held to what a window
    // of this display can be.
    const std::int64_t s = std::max(gtk_widget_get_scale_factor(area), 1), most = 32767;
    auto held = [&](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, most)); };
    const std::int64_t left = rect->left / s, top = rect->top / s;
    const std::int64_t right = (std::int64_t(rect->left) + rect->width + s - 1) / s;
    const std::int64_t bottom = (std::int64_t(rect->top) + rect->height + s - 1) / s;
    gtk_widget_set_margin_start(area, held(left));
    gtk_widget_set_margin_top(area, held(top));
    gtk_widget_set_size_request(area, std::max(held(right - left), 1), std::max(held(bottom - top), 1));
    gtk_widget_show(area);
  });
}

void paint_page_button(const std::string& label, std::vector<std::uint8_t> bgra, int width, int height) {
  on_main_sync([&] {
    Window* w = find_window(label);
    if (!w || !w->page_button || width < 1 || height < 1 || bgra.size() != std::size_t(width) * height * 4) return;
    PageButton* b = button_of(w->page_button);
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(picture);
      return;  // the previous picture stays
    }
    cairo_surface_flush(picture);
    unsigned char* data = cairo_image_surface_get_data(picture);
    int stride = cairo_image_surface_get_stride(picture);
    for (int y = 0; y < height; ++y)
      std::memcpy(data + static_cast<std::size_t>(y) * stride, bgra.data() + static_cast<std::size_t>(y) * width * 4,
                  static_cast<std::size_t>(width) * 4);
    cairo_surface_mark_dirty(picture);
    if (b->picture) cairo_surface_destroy(b->picture);
    b->picture = picture;
    gtk_widget_queue_draw(w->page_button);
  });
}

void toggle_maximised(const std::string& label) {
  on_main_sync([&] {
    Window* w = find_window(label);
    if (!w) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->gtk));
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(w->gtk);
    else gtk_window_maximize(w->gtk);
  });
}

}  // namespace fw
