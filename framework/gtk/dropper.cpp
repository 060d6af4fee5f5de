// A frozen picture of the screens and a cover over all of them: what the colour dropper shows.
// The picture is the X11 root window read through GDK; the cover is an override-redirect window
// that holds the pointer and the keyboard. Everything the cover does after it opens happens on
// the main thread, where its events arrive: a pointer move is drawn into the dropper's frame and
// the changed pixels go from that frame straight to the window, with no other copy and no other
// thread on the way.
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "framework/gtk/backend.h"

namespace fw {

struct Cover {
  CoverMove moved;
  std::function<void(const CoverInput&)> input;
  int scale = 1;              // device pixels per toolkit pixel
  int width = 0, height = 0;  // device pixels

  // Main thread only, from the opening to the closing.
  cairo_surface_t* frame = nullptr;   // over the dropper's frame, device pixels
  cairo_surface_t* screen = nullptr;  // the window itself, device pixels
  GtkWidget* window = nullptr;
  bool closing = false;

  // Main thread: the window surface speaks to the toolkit's display.
  void release() {
    if (screen) cairo_surface_destroy(screen);
    if (frame) cairo_surface_destroy(frame);
    screen = frame = nullptr;
  }
};

struct TextPen {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoFontMap* fonts = nullptr;  // its own, so that the pen may be let go on any thread
  PangoLayout* layout = nullptr;

  ~TextPen() {
    if (layout) g_object_unref(layout);
    if (fonts) g_object_unref(fonts);
    if (cr) cairo_destroy(cr);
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
  if (!c.frame) return TRUE;
  // The toolkit draws in its own pixels; the frame is in device pixels.
  cairo_scale(cr, 1.0 / c.scale, 1.0 / c.scale);
  cairo_set_source_surface(cr, c.frame, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return TRUE;
}

// Puts the changed pixels of the frame on the window at once, without waiting for the toolkit's
// next frame (which holds repaints to one per display frame) and without its double buffer.
void paint_now(Cover& c, const std::vector<PixelRect>& changed) {
  if (!c.screen || !c.frame) return;
  cairo_surface_flush(c.frame);
  cairo_t* cr = cairo_create(c.screen);
  cairo_set_source_surface(cr, c.frame, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  bool any = false;
  for (const PixelRect& r : changed) {
    int left = std::max(r.left, 0), top = std::max(r.top, 0);
    int right = std::min(r.right, c.width), bottom = std::min(r.bottom, c.height);
    if (right <= left || bottom <= top) continue;
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    any = true;
  }
  if (any) cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(c.screen);
  if (any && c.window) gdk_display_flush(gtk_widget_get_display(c.window));
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  Cover& c = cover_of(data);
  if (c.closing || !c.moved) return TRUE;
  paint_now(c, c.moved(static_cast<int>(std::floor(e->x * c.scale)), static_cast<int>(std::floor(e->y * c.scale))));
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
  if (c.screen) cairo_surface_destroy(c.screen);
  c.screen = nullptr;
  report_lost(data);
}

// Main thread, once the window exists: a surface that draws on the window itself.
cairo_surface_t* window_surface(GtkWidget* w) {
  GdkWindow* window = gtk_widget_get_window(w);
  if (!window || !GDK_IS_X11_WINDOW(window)) return nullptr;
  GdkDisplay* display = gdk_window_get_display(window);
  int scale = gdk_window_get_scale_factor(window);
  cairo_surface_t* s = cairo_xlib_surface_create(
      gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(window),
      gdk_x11_visual_get_xvisual(gdk_window_get_visual(window)), gdk_window_get_width(window) * scale,
      gdk_window_get_height(window) * scale);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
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
  c.screen = window_surface(w);
  return true;
}

}  // namespace
}  // namespace backend

using namespace backend;

std::optional<ScreenPicture> capture_screen() { return on_main_sync(capture_now); }

std::shared_ptr<Cover> open_cover(const ScreenPicture& picture, Pixels& frame, const std::string& title,
                                  CoverMove moved, std::function<void(const CoverInput&)> input) {
  if (frame.width != picture.pixels.width || frame.height != picture.pixels.height || frame.width < 1) return nullptr;
  auto cover = std::make_shared<Cover>();
  cover->moved = std::move(moved);
  cover->input = std::move(input);
  cover->width = frame.width;
  cover->height = frame.height;
  bool shown = on_main_sync([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Cover& c = *cover;
    c.frame = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(frame.words.data()),
                                                  CAIRO_FORMAT_RGB24, c.width, c.height, c.width * 4);
    if (cairo_surface_status(c.frame) != CAIRO_STATUS_SUCCESS) {
      c.release();
      return false;
    }
    c.scale = std::max(gdk_window_get_scale_factor(gdk_get_default_root_window()), 1);
    c.moved(picture.pointer_x, picture.pointer_y);  // shown with the window
    if (show_cover(cover, picture, title)) return true;
    c.closing = true;
    c.release();
    return false;
  });
  return shown ? cover : nullptr;
}

void close_cover(const std::shared_ptr<Cover>& cover) {
  if (!cover) return;
  on_main_sync([&] {
    cover->closing = true;
    if (cover->window) {
      GdkDisplay* display = gtk_widget_get_display(cover->window);
      gdk_seat_ungrab(gdk_display_get_default_seat(display));
      gtk_widget_destroy(cover->window);
      gdk_display_flush(display);
    }
    cover->release();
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

std::shared_ptr<TextPen> make_text_pen(Pixels& pixels, int pixel_height) {
  auto pen = std::make_shared<TextPen>();
  if (pixels.width < 1 || pixels.height < 1) return pen;
  pen->surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.words.data()),
                                                     CAIRO_FORMAT_RGB24, pixels.width, pixels.height, pixels.width * 4);
  pen->cr = cairo_create(pen->surface);
  pen->fonts = pango_cairo_font_map_new();
  PangoContext* context = pango_font_map_create_context(pen->fonts);
  pango_cairo_update_context(pen->cr, context);
  pen->layout = pango_layout_new(context);
  g_object_unref(context);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(font, pixel_height * PANGO_SCALE);
  pango_layout_set_font_description(pen->layout, font);
  pango_font_description_free(font);
  return pen;
}

void draw_text(TextPen& pen, std::string_view text, int x, int y, std::uint32_t rgb, PixelRect clip) {
  if (!pen.layout || clip.empty()) return;
  cairo_t* cr = pen.cr;
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
  cairo_clip(cr);
  pango_layout_set_text(pen.layout, text.data(), static_cast<int>(text.size()));
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, pen.layout);
  cairo_restore(cr);
  cairo_surface_flush(pen.surface);
}

}  // namespace fw
