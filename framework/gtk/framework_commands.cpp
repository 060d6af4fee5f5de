// The framework's own commands, "plugin:<group>|<command>", for the program's windows only.
// Their arguments are read like the program's own commands' (commands/arguments.h): a value of
// the wrong kind answers the same argument error. Groups the page never uses (path, image, menu,
// tray, resources) are not offered.
#include "framework/arguments.h"
#include "framework/gtk/backend.h"
#include "framework/json_text.h"
#include "framework/permissions.h"

namespace fw::backend {
namespace {

// ---- what the window queries answer ---------------------------------------------------------

int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// Physical pixels, as a framework reports sizes and positions.
Json size_json(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
// Scales toolkit coordinates to physical pixels, so x 100 at scale 2 is reported as 200.
Json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// The inner size is the child's allocation, which is the page's area. The outer size comes from
// gtk_window_get_size. A window with no child answers its outer size even when asked for the inner
// one.
Json window_size(GtkWindow* w, bool inner) {
  int width = 0, height = 0;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
  if (inner && child) {
    GtkAllocation a;
    gtk_widget_get_allocation(child, &a);
    width = a.width;
    height = a.height;
  } else {
    gtk_window_get_size(w, &width, &height);
  }
  return size_json(width, height, scale_of(w));
}

// Both inner_position and outer_position answer this same value.
Json window_position(GtkWindow* w) {
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  return position_json(x, y, scale_of(w));
}

// Before the window has a GdkWindow this gives an empty state, so every is_* flag built on it
// reads false and toggle_maximize maximizes.
GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// A null monitor answers JSON null, and a monitor with no model has a null name. Every size and
// position here uses the monitor's own scale factor, not the window's.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size_json(geometry.width, geometry.height, scale)},
          {"position", position_json(geometry.x, geometry.y, scale)},
          {"workArea", {{"position", position_json(work.x, work.y, scale)},
                        {"size", size_json(work.width, work.height, scale)}}},
          {"scaleFactor", scale}};
}

GdkDevice* pointer_of(GtkWindow* w) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// The page asks on its press, but the call comes later: after a quick click (a tap) the button
// may be up already, and a move started then would carry the window until the next click.
void start_dragging(GtkWindow* w) {
  GdkDevice* pointer = pointer_of(w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!pointer || !gw) return;
  GdkModifierType held = GdkModifierType(0);
  // Reads the buttons held right now, so a tap whose button is already up ends the command without
  // moving the window.
  gdk_device_get_state(pointer, gw, nullptr, &held);
  if (!(held & GDK_BUTTON1_MASK)) return;
  int x = 0, y = 0;
  // Root coordinates, which is what gtk_window_begin_move_drag expects for where the move starts.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

// An answer to a window query, or nothing when `cmd` is none.
std::optional<Json> window_query(GtkWindow* w, const std::string& cmd, const Args& args) {
  // The state and display are read once, before any command is matched, even for the queries that
  // use neither.
  GdkWindowState st = window_state(w);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  // A window with no title answers an empty string rather than null.
  if (cmd == "title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (cmd == "scale_factor") return Json(scale_of(w));
  if (cmd == "inner_position" || cmd == "outer_position") return window_position(w);
  if (cmd == "inner_size") return window_size(w, true);
  if (cmd == "outer_size") return window_size(w, false);
  if (cmd == "is_maximized") return Json(bool(st & GDK_WINDOW_STATE_MAXIMIZED));
  if (cmd == "is_minimized") return Json(bool(st & GDK_WINDOW_STATE_ICONIFIED));
  if (cmd == "is_fullscreen") return Json(bool(st & GDK_WINDOW_STATE_FULLSCREEN));
  if (cmd == "is_always_on_top") return Json(bool(st & GDK_WINDOW_STATE_ABOVE));
  if (cmd == "is_focused") return Json(bool(gtk_window_is_active(w)));
  if (cmd == "is_decorated") return Json(bool(gtk_window_get_decorated(w)));
  if (cmd == "is_resizable") return Json(bool(gtk_window_get_resizable(w)));
  if (cmd == "is_visible") return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w))));
  if (cmd == "is_enabled") return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w))));
  if (cmd == "is_closable") return Json(bool(gtk_window_get_deletable(w)));
  // Maximizable follows resizable, and minimizable is answered true whatever the window.
  if (cmd == "is_maximizable") return Json(bool(gtk_window_get_resizable(w)));
  if (cmd == "is_minimizable") return Json(true);
  if (cmd == "current_monitor") {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // An unrealized window has no GdkWindow and answers null here.
    return monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr);
  }
  if (cmd == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (cmd == "available_monitors") {
    Json list = Json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  if (cmd == "monitor_from_point") {
    // Physical coordinates, like every position the queries answer.
    double x = arg_f64(args, "x"), y = arg_f64(args, "y");
    // Physical coordinates are turned into toolkit ones with the first monitor's scale. For
    // example, x 3000 at scale 2 gives lx 1500. With no monitors the scale is 1.
    GdkMonitor* first = gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
    int scale = first ? gdk_monitor_get_scale_factor(first) : 1;
    int lx = static_cast<int>(x / scale), ly = static_cast<int>(y / scale);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // Ranges are half-open, so a point on a monitor's right or bottom edge belongs to the next
      // monitor. A point inside no monitor answers null.
      if (lx >= g.x && lx < g.x + g.width && ly >= g.y && ly < g.y + g.height) return monitor_json(m);
    }
    return Json(nullptr);
  }
  if (cmd == "cursor_position") {
    int x = 0, y = 0;
    // Without a pointer device the answer stays at 0,0. The position is scaled by the window's
    // factor, not the monitor's.
    if (GdkDevice* pointer = pointer_of(w)) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x, y, scale_of(w));
  }
  // Nothing here lets framework_command fall through to its "not found" failure.
  return std::nullopt;
}

}  // namespace

void framework_command(Window* win, const std::string& name, const Json& json,
                       std::shared_ptr<Responder> responder) {
  auto refuse = [&] { responder->reply(Reply::fail(name + " not allowed on window " + win->label)); };
  // A missing permission callback refuses just as a false answer from it does.
  if (!g->app.framework_allowed || !g->app.framework_allowed(win->label)) return refuse();
  auto bar = name.find('|');
  // Skips the seven characters before the group. For "plugin:window|title", bar is 13, so the
  // group is substr(7, 6), "window", and the command is "title". A name with no bar gives an empty
  // group and command and ends as "not found".
  std::string group = name.substr(7, bar == std::string::npos ? 0 : bar - 7);
  std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
  const Args args{json, false, cmd};
  GtkWindow* w = win->gtk;
  // Replies with the given JSON, or with null when no value is passed.
  auto ok = [&](Json v = nullptr) { responder->reply(Reply::json(std::move(v))); };

  if (group == "window") {
    if (cmd == "close") { gtk_window_close(w); return ok(); }
    if (cmd == "minimize") { gtk_window_iconify(w); return ok(); }
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
      if (window_state(w) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return ok();
    }
    if (cmd == "start_dragging") { start_dragging(w); return ok(); }
    if (cmd == "set_focus") { gtk_window_present(w); return ok(); }
    if (cmd == "set_title") {
      gtk_window_set_title(w, arg_text(args, "value").c_str());
      return ok();
    }
    if (cmd == "theme") return ok(Json(win->dark ? "dark" : "light"));  // the look it was opened with
    // Window queries are tried only after the actions above. An unknown window command ends as
    // "not found".
    if (auto answer = window_query(w, cmd, args)) return ok(std::move(*answer));
  } else if (group == "webview") {
    if (cmd == "get_all_webviews") {
      Json list = Json::array();
      // Each window is listed once, as a webview whose label equals its window's label.
      for (auto& [label, _] : g->windows) list.push_back({{"label", label}, {"windowLabel", label}});
      return ok(list);
    }
    // Always the origin: the answer is fixed at 0,0, whatever the window.
    if (cmd == "webview_position") return ok(position_json(0, 0, 1));
    // The webview's size is the window's inner size.
    if (cmd == "webview_size") return ok(window_size(w, true));
    if (cmd == "internal_toggle_devtools") {
      WebKitSettings* s = webkit_web_view_get_settings(win->view);
      // Developer extras must be on before the inspector can show. This command only ever shows
      // it.
      webkit_settings_set_enable_developer_extras(s, TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(win->view));
      return ok();
    }
  } else if (group == "app") {
    if (cmd == "version") return ok(g->app.version);
    if (cmd == "name") return ok(g->app.name);
    if (cmd == "identifier") return ok(g->app.identifier);
    // The framework is built into the program, so it carries the program's version.
    if (cmd == "framework_version") return ok(g->app.version);
    if (cmd == "supports_multiple_windows") return ok(true);
    if (cmd == "bundle_type") return ok(nullptr);  // built from source, not a package
    // Application events (a back button, say) do not exist on this system: a listener is taken
    // and never called.
    if (cmd == "register_listener") {
      // The arguments are read only so that a missing or wrongly typed one still answers the
      // argument error. Their values are dropped.
      arg_text(args, "event");
      arg_u64(args, "handler");
      return ok();
    }
    if (cmd == "remove_listener") {
      arg_text(args, "event");
      arg_u64(args, "id");
      return ok();
    }
  } else if (group == "event") {
    if (cmd == "listen" || cmd == "unlisten") {
      std::string event = arg_text(args, "event");
      // The set filled here decides whether emit_to and file drops send this window an event.
      if (cmd == "listen") win->listens.insert(event);
      else win->listens.erase(event);
      return ok();
    }
    if (cmd == "emit") {
      std::string event = arg_text(args, "event");
      const Json* payload = opt_json(args, "payload");
      // Without a payload, a null JSON value is emitted.
      emit(event, payload ? *payload : Json());
      return ok();
    }
    if (cmd == "emit_to") {
      std::string target = arg_text(args, "target");
      std::string event = arg_text(args, "event");
      const Json* payload = opt_json(args, "payload");
      Window* to = find_window(target);
      // A missing target, or one not listening for the event, still answers success with nothing
      // sent.
      if (to && to->listens.count(event)) send_event(to, event, write_json(payload ? *payload : Json()));
      return ok();
    }
  } else if (group == "dialog") {
    // The dialog gets the responder and replies on its own, so this branch sends no reply here.
    if (cmd == "open") return open_dialog(win, args, std::move(responder));
  } else if (group == "opener") {
    if (cmd == "open_url") {
      std::string url = arg_text(args, "url");
      // The pattern check comes first, so even the program's own addresses must pass it.
      if (!url_allowed(g->app.open_url_patterns, url))
        return responder->reply(Reply::fail("Not allowed to open url " + url));
      // An own address must match the URL exactly. The first match decides, and its error text, if
      // any, becomes the failure.
      for (const OwnAddress& own : g->app.own_addresses) {
        if (own.url != url) continue;
        if (auto error = own.open()) return responder->reply(Reply::fail(*error));
        return ok();
      }
      GError* err = nullptr;
      // Other URLs go to the system's default handler. A failure answers GLib's message, or
      // "failed" when no error was set.
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "failed";
        g_clear_error(&err);
        return responder->reply(Reply::fail(text));
      }
      return ok();
    }
  }
  // Reached by any unknown group, or by a known group with an unknown command.
  responder->reply(Reply::fail("Command " + name + " not found"));
}

}  // namespace fw::backend
