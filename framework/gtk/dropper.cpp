// A frozen picture of the screens and a cover over all of them: what the colour dropper shows.
// The picture is the X11 root window read through GDK; the cover is an override-redirect window
// that holds the pointer and the keyboard. Its pixels are written by the dropper's own thread
// and painted here, on the main thread.
#include <gdk/gdkx.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "framework/gtk/backend.h"

namespace fw {

struct Cover {
  std::function<void(const CoverInput&)> input;
  int scale = 1;             // device pixels per toolkit pixel
  int width = 0, height = 0; // device pixels

  std::mutex mu;  // the surface's pixels, between the dropper's thread and the painter
  cairo_surface_t* surface = nullptr;

  // Main thread only.
  GtkWidget* window = nullptr;
  bool closing = false;

  ~Cover() {
    if (surface) cairo_surface_destroy(surface);
  }
};

namespace backend {
namespace {

GdkDevice* pointer_device(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

std::optional<ScreenPicture> capture_now() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  GdkWindow* root = gdk_screen_get_root_window(screen);
  int scale = gdk_window_get_scale_factor(root);
  int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  if (width < 1 || height < 1 || scale < 1) return std::nullopt;

  ScreenPicture p;
  p.pixels.width = width * scale;
  p.pixels.height = height * scale;
  p.pixels.words.assign(static_cast<std::size_t>(p.pixels.width) * p.pixels.height, 0);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(p.pixels.words.data()), CAIRO_FORMAT_RGB24, p.pixels.width,
      p.pixels.height, p.pixels.width * 4);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_window(cr, root, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  if (!ok) return std::nullopt;

  double dpi = gdk_screen_get_resolution(screen);
  p.dpi = (dpi > 0 ? dpi : 96.0) * scale;
  if (GdkDevice* pointer = pointer_device(display)) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    p.pointer_x = x * scale;
    p.pointer_y = y * scale;
  }
  return p;
}

CoverInput::Key key_of(guint keyval) {
  using Key = CoverInput::Key;
  switch (keyval) {
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter: return Key::enter;
    case GDK_KEY_space: case GDK_KEY_KP_Space: return Key::space;
    case GDK_KEY_Escape: return Key::escape;
    case GDK_KEY_Left: case GDK_KEY_KP_Left: return Key::left;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: return Key::up;
    case GDK_KEY_Right: case GDK_KEY_KP_Right: return Key::right;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: return Key::down;
    default: return Key::other;
  }
}

Cover& cover_of(gpointer data) { return **static_cast<std::shared_ptr<Cover>*>(data); }

void report(Cover& c, CoverInput in) {
  if (!c.closing && c.input) c.input(in);
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  Cover& c = cover_of(data);
  std::lock_guard lock(c.mu);
  cairo_set_source_surface(cr, c.surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  Cover& c = cover_of(data);
  CoverInput in;
  in.kind = CoverInput::Kind::moved;
  in.x = static_cast<int>(std::floor(e->x * c.scale));
  in.y = static_cast<int>(std::floor(e->y * c.scale));
  report(c, in);
  return TRUE;
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer data) {
  if (e->type != GDK_BUTTON_PRESS) return TRUE;  // the second press of a double click came already
  CoverInput in;
  if (e->button == GDK_BUTTON_PRIMARY) in.kind = CoverInput::Kind::primary;
  else if (e->button == GDK_BUTTON_SECONDARY) in.kind = CoverInput::Kind::secondary;
  else return TRUE;
  report(cover_of(data), in);
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  CoverInput in;
  in.kind = CoverInput::Kind::key;
  in.key = key_of(e->keyval);
  report(cover_of(data), in);
  return TRUE;
}

void report_lost(gpointer data) {
  CoverInput in;
  in.kind = CoverInput::Kind::lost;
  report(cover_of(data), in);
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
  report_lost(data);
  return TRUE;
}

// Another program may hold the pointer or keyboard for a moment (a key held in a menu, a
// program checking for a grab): the cover asks again for a while before it gives up.
constexpr int grab_tries = 100;
constexpr guint grab_retry_ms = 20;

struct GrabTry {
  std::shared_ptr<Cover> cover;
  int left = grab_tries;
};

// Takes the pointer and keyboard for the cover's window; false to stop asking.
gboolean try_grab(gpointer data) {
  auto* attempt = static_cast<GrabTry*>(data);
  Cover& c = *attempt->cover;
  if (c.closing || !c.window) return G_SOURCE_REMOVE;
  GdkWindow* window = gtk_widget_get_window(c.window);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkCursor* cross = gdk_cursor_new_for_display(display, GDK_CROSSHAIR);
  gdk_window_set_cursor(window, cross);
  GdkGrabStatus status = gdk_seat_grab(gdk_display_get_default_seat(display), window, GDK_SEAT_CAPABILITY_ALL,
                                       FALSE, cross, nullptr, nullptr, nullptr);
  g_object_unref(cross);
  if (status == GDK_GRAB_SUCCESS) return G_SOURCE_REMOVE;
  bool held_elsewhere = status == GDK_GRAB_ALREADY_GRABBED || status == GDK_GRAB_FROZEN || status == GDK_GRAB_NOT_VIEWABLE;
  if (held_elsewhere && --attempt->left > 0) return G_SOURCE_CONTINUE;
  // A cover that cannot have them is as good as gone.
  CoverInput in;
  in.kind = CoverInput::Kind::lost;
  report(c, in);
  return G_SOURCE_REMOVE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* attempt = new GrabTry{*static_cast<std::shared_ptr<Cover>*>(data)};
  if (try_grab(attempt) == G_SOURCE_REMOVE) {
    delete attempt;
    return FALSE;
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, grab_retry_ms, try_grab, attempt,
                     [](gpointer p) { delete static_cast<GrabTry*>(p); });
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Cover& c = cover_of(data);
  c.window = nullptr;
  report_lost(data);
}

bool show_cover(const std::shared_ptr<Cover>& cover, const ScreenPicture& picture, const std::string& title) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
  if (!w) return false;
  Cover& c = *cover;
  c.window = w;
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  gtk_window_move(GTK_WINDOW(w), picture.left / c.scale, picture.top / c.scale);
  gtk_widget_set_size_request(w, c.width / c.scale, c.height / c.scale);
  gtk_widget_set_app_paintable(w, TRUE);
  gtk_widget_add_events(w, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK |
                               GDK_STRUCTURE_MASK);

  // Each handler holds the cover; the last one lets go when the window goes.
  auto connect = [&](const char* signal, GCallback fn) {
    g_signal_connect_data(w, signal, fn, new std::shared_ptr<Cover>(cover),
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Cover>*>(p); },
                          GConnectFlags(0));
  };
  connect("draw", G_CALLBACK(on_draw));
  connect("motion-notify-event", G_CALLBACK(on_motion));
  connect("button-press-event", G_CALLBACK(on_button));
  connect("key-press-event", G_CALLBACK(on_key));
  connect("grab-broken-event", G_CALLBACK(on_grab_broken));
  connect("map-event", G_CALLBACK(on_map));
  connect("destroy", G_CALLBACK(on_destroy));
  gtk_widget_show(w);
  return true;
}

// Paints the changed pixels at once rather than at the next frame of the toolkit's clock, which
// holds repaints to one per display frame: the panel follows the pointer as soon as it moves.
void paint_now(Cover& c, const cairo_region_t* region) {
  if (!c.window || cairo_region_is_empty(region)) return;
  GdkWindow* window = gtk_widget_get_window(c.window);
  if (!window || !gdk_window_is_viewable(window)) {
    gtk_widget_queue_draw_region(c.window, region);
    return;
  }
  GdkDrawingContext* context = gdk_window_begin_draw_frame(window, region);
  cairo_t* cr = gdk_drawing_context_get_cairo_context(context);
  {
    std::lock_guard lock(c.mu);
    cairo_set_source_surface(cr, c.surface, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
  }
  gdk_window_end_draw_frame(window, context);
  gdk_display_flush(gdk_window_get_display(window));
}

void copy_rect(Cover& c, const Pixels& frame, PixelRect r) {
  r.left = std::max(r.left, 0);
  r.top = std::max(r.top, 0);
  r.right = std::min({r.right, frame.width, c.width});
  r.bottom = std::min({r.bottom, frame.height, c.height});
  if (r.empty()) return;
  std::lock_guard lock(c.mu);
  cairo_surface_flush(c.surface);
  unsigned char* data = cairo_image_surface_get_data(c.surface);
  int stride = cairo_image_surface_get_stride(c.surface);
  for (int y = r.top; y < r.bottom; ++y)
    std::copy_n(frame.row(y) + r.left, r.right - r.left,
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride) + r.left);
  cairo_surface_mark_dirty_rectangle(c.surface, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

}  // namespace
}  // namespace backend

using namespace backend;

std::optional<ScreenPicture> capture_screen() { return on_main_sync(capture_now); }

std::shared_ptr<Cover> open_cover(const ScreenPicture& picture, const std::string& title,
                                  std::function<void(const CoverInput&)> input) {
  auto cover = std::make_shared<Cover>();
  cover->input = std::move(input);
  cover->width = picture.pixels.width;
  cover->height = picture.pixels.height;
  cover->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cover->width, cover->height);
  if (cairo_surface_status(cover->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  copy_rect(*cover, picture.pixels, {0, 0, cover->width, cover->height});
  bool shown = on_main_sync([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    cover->scale = std::max(gdk_window_get_scale_factor(gdk_get_default_root_window()), 1);
    cairo_surface_set_device_scale(cover->surface, cover->scale, cover->scale);
    return show_cover(cover, picture, title);
  });
  return shown ? cover : nullptr;
}

void show_on_cover(const std::shared_ptr<Cover>& cover, const Pixels& frame, const std::vector<PixelRect>& changed) {
  if (!cover) return;
  const int s = cover->scale;
  cairo_region_t* region = cairo_region_create();
  for (const PixelRect& r : changed) {
    if (r.empty()) continue;
    copy_rect(*cover, frame, r);
    // In toolkit pixels, rounded outwards.
    cairo_rectangle_int_t t{r.left / s, r.top / s, (r.right + s - 1) / s - r.left / s, (r.bottom + s - 1) / s - r.top / s};
    cairo_region_union_rectangle(region, &t);
  }
  post([cover, region] {
    paint_now(*cover, region);
    cairo_region_destroy(region);
  });
}

void close_cover(const std::shared_ptr<Cover>& cover) {
  if (!cover) return;
  on_main_sync([&] {
    cover->closing = true;
    if (!cover->window) return;
    GdkDisplay* display = gtk_widget_get_display(cover->window);
    gdk_seat_ungrab(gdk_display_get_default_seat(display));
    gtk_widget_destroy(cover->window);
    gdk_display_flush(display);
  });
}

void move_pointer(int dx, int dy) {
  post([dx, dy] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    // Relative to where it is, in device pixels.
    Display* x = gdk_x11_display_get_xdisplay(display);
    XWarpPointer(x, None, None, 0, 0, 0, 0, dx, dy);
    XFlush(x);
  });
}

void draw_text(Pixels& pixels, std::string_view text, int x, int y, int pixel_height, std::uint32_t rgb,
               PixelRect clip) {
  if (pixels.width < 1 || pixels.height < 1 || clip.empty()) return;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels.words.data()), CAIRO_FORMAT_RGB24, pixels.width, pixels.height,
      pixels.width * 4);
  cairo_t* cr = cairo_create(surface);
  cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
  cairo_clip(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(font, pixel_height * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

}  // namespace fw
