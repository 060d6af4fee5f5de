// The framework over GTK 3 and WebKitGTK 4.1. Every GTK and WebKit object is touched on the
// main thread only; other threads post work to it.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "framework/app.h"
#include "framework/permissions.h"
#include "framework/task_pool.h"
#include "framework/web_extension/protocol.h"
#include "platform/threads.h"

namespace fw {
namespace {

// URI scheme of the program's own pages; context_for registers it on every web context, and
// on_page_request answers it.
constexpr const char* origin_scheme = "vorn";
constexpr const char* origin = "vorn://localhost";

// Main-thread record of one top-level window and the web view it contains, owned by State::windows
// and keyed by label.
struct Window {
  std::string label;
  // Taken from State::next_id when the window is made, so a later window that reuses a closed
  // window's label still gets a new id.
  std::uint64_t id = 0;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  // Event names the page has subscribed to; emit and emit_to deliver only the names found here,
  // and reload clears the set.
  std::set<std::string> listens;
  // Cleared when a load starts and set when it finishes; eval_script runs scripts at once only
  // while this is true.
  bool loaded = false;
  // Scripts posted before the current load finished, run in order by on_load_changed once it does.
  std::vector<std::string> waiting_scripts;
};

// Process-wide framework state, created by init and reached through g. Fields other than the two
// mutex-guarded groups are touched only on the main thread.
struct State {
  AppSpec app;
  std::thread::id main_thread;
  // One web context per data folder, created on first use and reused by later windows with the
  // same folder.
  std::map<std::string, WebKitWebContext*> contexts;  // by web data folder
  std::map<std::string, std::unique_ptr<Window>> windows;
  // Starts at 1, so a window id is never 0.
  std::uint64_t next_id = 1;

  std::mutex labels_mu;  // guards `labels`, the window registry seen from other threads
  std::set<std::string> labels;

  std::mutex queue_mu;  // the channel thread's queue of calls
  std::condition_variable queue_cv;
  // Page calls that are not framework commands, pushed by on_user_message and taken one at a time
  // by channel_thread.
  std::deque<Call> queue;

  // Set once gtk_main has returned, so windows destroyed afterwards no longer ask the main loop to
  // quit.
  bool exiting = false;
};

// Null until init succeeds; on_main_thread and window_exists check it, while the other entry
// points assume it is set.
State* g = nullptr;

// ---- main-thread helpers --------------------------------------------------------------------

gboolean run_posted(gpointer data) {
  // The heap copy made by post; it runs once and is freed here, and G_SOURCE_REMOVE drops the idle
  // source so it is not called again.
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// Runs fn on the main thread and returns its result. On the main thread it runs inline; elsewhere
// it posts a packaged task and blocks the caller until the main loop has run it, and an exception
// thrown by fn comes back through fut.get().
template <typename F>
auto on_main_sync(F&& fn) -> decltype(fn()) {
  if (on_main_thread()) return fn();
  using R = decltype(fn());
  // Held by shared_ptr because the posted lambda must be copyable for std::function, which a
  // packaged_task is not.
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  post([task] { (*task)(); });
  return fut.get();
}

// Lookup by label; returns null for an unknown label.
Window* find_window(const std::string& label) {
  auto it = g->windows.find(label);
  return it == g->windows.end() ? nullptr : it->second.get();
}

// Linear scan by view pointer, used by signal handlers that only receive the view; null once the
// window has been removed from the map.
Window* window_of_view(WebKitWebView* view) {
  for (auto& [_, w] : g->windows)
    if (w->view == view) return w.get();
  return nullptr;
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal and
// yields false.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// ---- replies to the page --------------------------------------------------------------------

GVariant* empty_bytes() { return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1); }

// Turns a Reply into the channel's reply message and answers the page's pending message with it;
// runs on the main thread only. Every kind fills the same tuple shape, with the byte array, offset
// and length zeroed or empty when unused.
void send_reply(WebKitUserMessage* message, Reply&& r) {
  GVariant* params = nullptr;
  GUnixFDList* fds = nullptr;
  switch (r.kind) {
    case Reply::Kind::json:
    case Reply::Kind::pending:  // never sent; treat as null
      // The JSON text is made from value only when no text was supplied, so a caller that already
      // serialised is not serialised twice.
      if (r.kind == Reply::Kind::json && r.text.empty()) r.text = r.value.dump();
      params = g_variant_new(channel::reply_build, channel::reply_json,
                             r.kind == Reply::Kind::json ? r.text.c_str() : "null",
                             empty_bytes(), guint64{0}, guint64{0});
      break;
    case Reply::Kind::error:
      params = g_variant_new(channel::reply_build, channel::reply_error, r.error.c_str(),
                             empty_bytes(), guint64{0}, guint64{0});
      break;
    case Reply::Kind::raw: {
      // Moved out so that, when it goes by file descriptor, it can be replaced with an empty
      // buffer before the inline copy is made.
      Bytes head = std::move(r.bytes);
      guint64 offset = 0, length = 0;
      if (!r.tail.empty()) {
        // The page's process reads the rest straight from the file.
        fds = g_unix_fd_list_new();
        // The reply then carries the file's descriptor together with the offset and length of the
        // part to read; head still travels inline as the leading bytes.
        g_unix_fd_list_append(fds, r.tail.file->fd(), nullptr);
        offset = r.tail.offset;
        length = r.tail.length;
      } else if (head.fd() >= 0 && head.size() >= channel::fd_threshold && head.seal()) {
        fds = g_unix_fd_list_new();
        g_unix_fd_list_append(fds, head.fd(), nullptr);
        length = head.size();
        head = Bytes();
      }
      // The GVariant wraps this buffer without copying it; the destroy notify frees it once the
      // variant is released.
      auto* keep = new Bytes(std::move(head));
      GVariant* data = g_variant_new_from_data(
          G_VARIANT_TYPE_BYTESTRING, keep->data() ? keep->data() : reinterpret_cast<const std::uint8_t*>(""),
          keep->size(), TRUE, [](gpointer p) { delete static_cast<Bytes*>(p); }, keep);
      params = g_variant_new(channel::reply_build, channel::reply_bytes, "", data, offset, length);
      break;
    }
  }
  WebKitUserMessage* reply =
      fds ? webkit_user_message_new_with_fd_list(channel::reply_message, params, fds)
          : webkit_user_message_new(channel::reply_message, params);
  // Only the local reference is dropped here; the reply message was built from the list
  // beforehand.
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(message, reply);
}

// Wraps a page message in a Responder that any thread may call. The message is referenced here and
// released only after the reply has gone out on the main thread.
std::shared_ptr<Responder> responder_for(WebKitUserMessage* message) {
  g_object_ref(message);
  return std::make_shared<Responder>([message](Reply&& r) {
    // A short tail is read here, off the main thread, and travels inside the message.
    if (r.kind == Reply::Kind::raw && !r.tail.empty() && r.bytes.size() + r.tail.length < channel::fd_threshold) {
      platform::SysError err;
      Bytes all = Bytes::with_capacity(r.bytes.size() + r.tail.length);
      all.append(r.bytes.span());
      // A failed read replaces the whole reply with an error, so the page never receives half a
      // body.
      if (r.tail.read_into(all, &err)) r = Reply::raw(std::move(all));
      else r = Reply::fail(platform::could_not_read_text + err.text());
    }
    // Moved into a shared_ptr because the posted lambda must be copyable, while Reply is moved
    // into send_reply.
    auto reply = std::make_shared<Reply>(std::move(r));
    post([message, reply] {
      send_reply(message, std::move(*reply));
      g_object_unref(message);
    });
  });
}

// ---- the framework's own commands ----------------------------------------------------------

Json window_size(GtkWindow* w, bool inner) {
  int width = 0, height = 0;
  if (inner) {
    GtkAllocation a;
    gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(w)), &a);
    width = a.width;
    height = a.height;
  } else {
    gtk_window_get_size(w, &width, &height);
  }
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return {{"width", width * scale}, {"height", height * scale}};
}

// A window that has no GdkWindow yet reports no state bits, so every is_* query answers false.
GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// Starts a window-manager move from the pointer's current position with button 1; if no pointer is
// found the drag starts at 0,0.
void start_dragging(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

// Shows a native open dialog without blocking; the responder is answered later from the dialog's
// response signal.
void open_dialog(Window* win, const Json& args, std::shared_ptr<Responder> responder) {
  bool directory = args.value("directory", false);
  bool multiple = args.value("multiple", false);
  std::string title = args.contains("title") && args["title"].is_string()
                          ? args["title"].get<std::string>()
                          : std::string(directory ? "Choose a folder" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), win->gtk,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
      "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (args.contains("defaultPath") && args["defaultPath"].is_string())
    gtk_file_chooser_set_current_folder(chooser, args["defaultPath"].get<std::string>().c_str());
  if (args.contains("filters") && args["filters"].is_array()) {
    for (const auto& f : args["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // Heap state handed to the response callback, which frees it together with the dialog.
  struct Pending {
    std::shared_ptr<Responder> responder;
    bool multiple;
  };
  auto* pending = new Pending{std::move(responder), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                     auto* pend = static_cast<Pending*>(p);
                     // Stays null for a cancel or any response other than accept.
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* it = files; it; it = it->next) {
                         // push_back copies the C string into the JSON array before GLib's copy is
                         // freed on the next line.
                         list.push_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       // With multiple selection the answer is the whole list, possibly empty;
                       // otherwise it is the first path, or null when nothing came back.
                       if (pend->multiple) answer = list;
                       else if (!list.empty()) answer = list[0];
                     }
                     pend->responder->reply(Reply::json(answer));
                     delete pend;
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Empty string when the key is missing or is not a string.
std::string text_arg(const Json& args, const char* key) {
  return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

// `name` is "plugin:<group>|<command>".
void framework_command(Window* win, const std::string& name, const Json& args,
                       std::shared_ptr<Responder> responder) {
  // Every reply names the command and the window, so a refusal shows which window was denied.
  auto refuse = [&] { responder->reply(Reply::fail(name + " not allowed on window " + win->label)); };
  // An absent allow-function refuses every framework command, as does a false answer for this
  // window's label.
  if (!g->app.framework_allowed || !g->app.framework_allowed(win->label)) return refuse();
  auto bar = name.find('|');
  // "plugin:" is 7 characters. Example: for "plugin:window|close" the bar is at 13, so group is
  // "window" and cmd is "close"; with no bar both are empty and the call ends as not found.
  std::string group = name.substr(7, bar == std::string::npos ? 0 : bar - 7);
  std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
  GtkWindow* w = win->gtk;
  auto ok = [&](Json v = nullptr) { responder->reply(Reply::json(std::move(v))); };
  // Read once before dispatch; toggle_maximize and the is_* queries all use this snapshot.
  GdkWindowState st = window_state(w);

  if (group == "window") {
    if (cmd == "close") { gtk_window_close(w); return ok(); }
    if (cmd == "minimize") { gtk_window_iconify(w); return ok(); }
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
      if (st & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return ok();
    }
    if (cmd == "start_dragging") { start_dragging(w); return ok(); }
    if (cmd == "set_focus") { gtk_window_present(w); return ok(); }
    if (cmd == "set_title") { gtk_window_set_title(w, text_arg(args, "value").c_str()); return ok(); }
    // The title is read twice only to substitute an empty string for a null title.
    if (cmd == "title") return ok(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (cmd == "is_maximized") return ok(bool(st & GDK_WINDOW_STATE_MAXIMIZED));
    if (cmd == "is_minimized") return ok(bool(st & GDK_WINDOW_STATE_ICONIFIED));
    if (cmd == "is_fullscreen") return ok(bool(st & GDK_WINDOW_STATE_FULLSCREEN));
    if (cmd == "is_focused") return ok(bool(gtk_window_is_active(w)));
    if (cmd == "inner_size") return ok(window_size(w, true));
    if (cmd == "outer_size") return ok(window_size(w, false));
    // Both names return the same value, the window's position as reported by
    // gtk_window_get_position.
    if (cmd == "outer_position" || cmd == "inner_position") {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return ok({{"x", x}, {"y", y}});
    }
    if (cmd == "scale_factor") return ok(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    if (cmd == "theme") {
      gboolean dark = FALSE;
      // Reports the application's prefer-dark setting, not the look of the running theme.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return ok(dark ? "dark" : "light");
    }
  } else if (group == "webview") {
    if (cmd == "get_all_webviews") {
      Json list = Json::array();
      // Each window holds exactly one web view, so a webview's label and its window's label are
      // the same.
      for (auto& [label, _] : g->windows) list.push_back({{"label", label}, {"windowLabel", label}});
      return ok(list);
    }
    // Always at the origin, because the view is the window's only child.
    if (cmd == "webview_position") return ok({{"x", 0}, {"y", 0}});
    if (cmd == "webview_size") return ok(window_size(w, true));
    if (cmd == "internal_toggle_devtools") {
      WebKitSettings* s = webkit_web_view_get_settings(win->view);
      // Developer extras are off in every new view (see create_window) and are switched on here
      // before the inspector is shown.
      webkit_settings_set_enable_developer_extras(s, TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(win->view));
      return ok();
    }
  } else if (group == "app") {
    if (cmd == "version") return ok(g->app.version);
    if (cmd == "name") return ok(g->app.name);
    if (cmd == "identifier") return ok(g->app.identifier);
    if (cmd == "supports_multiple_windows") return ok(true);
  } else if (group == "event") {
    std::string event = text_arg(args, "event");
    // listen and unlisten act on this window only; a duplicate listen is absorbed by the set.
    if (cmd == "listen") { win->listens.insert(event); return ok(); }
    if (cmd == "unlisten") { win->listens.erase(event); return ok(); }
    // Goes through the public emit, which posts, so the broadcast happens after this reply is
    // sent.
    if (cmd == "emit") { emit(event, args.value("payload", Json())); return ok(); }
    if (cmd == "emit_to") {
      Window* target = find_window(text_arg(args, "target"));
      // An unknown target, or one not listening for this event, is skipped silently and the call
      // still succeeds.
      if (target && target->listens.count(event)) {
        Json payload = args.value("payload", Json());
        webkit_web_view_send_message_to_page(
            target->view,
            webkit_user_message_new(channel::event_message,
                                    g_variant_new(channel::event_format, event.c_str(), payload.dump().c_str())),
            nullptr, nullptr, nullptr);
      }
      return ok();
    }
  } else if (group == "dialog") {
    if (cmd == "open") return open_dialog(win, args, std::move(responder));
  } else if (group == "opener") {
    // The URL is launched with the desktop's default handler only if it matches one of the app's
    // open-URL patterns.
    if (cmd == "open_url") {
      std::string url = text_arg(args, "url");
      if (!url_allowed(g->app.open_url_patterns, url))
        return responder->reply(Reply::fail("Not allowed to open url " + url));
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "failed";
        g_clear_error(&err);
        return responder->reply(Reply::fail(text));
      }
      return ok();
    }
  }
  // Reached for an unknown group, or an unknown command within a known group.
  responder->reply(Reply::fail("Command " + name + " not found"));
}

// ---- calls from the page --------------------------------------------------------------------

void channel_thread() {
  platform::name_this_thread("vorn-channel");
  for (;;) {
    Call call;
    {
      std::unique_lock lock(g->queue_mu);
      g->queue_cv.wait(lock, [] { return !g->queue.empty(); });
      call = std::move(g->queue.front());
      g->queue.pop_front();
    }
    // Name and responder are copied out first because the call itself is moved into dispatch.
    std::string name = call.name;
    auto responder = call.responder;
    // A missing dispatch function, or one that declines the call, produces the same not-found
    // reply.
    if (!g->app.dispatch || !g->app.dispatch(std::move(call)))
      responder->reply(Reply::fail("Command " + name + " not found"));
  }
}

// Handles a page's call message on the main thread. It checks the sender, decodes the call and
// either runs a framework command at once or queues it for channel_thread; each call that gets
// past the name check is answered exactly once.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  // Returning FALSE for other message names leaves them to any other handler.
  if (std::strcmp(webkit_user_message_get_name(message), channel::call_message) != 0) return FALSE;
  Window* win = window_of_view(view);
  GVariant* params = webkit_user_message_get_parameters(message);
  // Made before the checks so that a rejected call still receives its error reply.
  auto responder = responder_for(message);
  const char* uri = webkit_web_view_get_uri(view);
  // Only the program's own page may call; the web-process side offers the channel to nothing
  // else, and this side does not take its word for it.
  if (!win || !uri || !starts_with(uri, std::string(origin) + "/") || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::call_format))) {
    responder->reply(Reply::fail("This page may not call Vorn."));
    return TRUE;
  }
  const char* name = nullptr;
  guint8 kind = 0;
  const char* json = nullptr;
  GVariantIter* headers = nullptr;
  GVariant* inline_bytes = nullptr;
  guint64 fd_size = 0;
  // The child at index 4 is skipped here (nullptr) and fetched on the next line as a GVariant, so
  // its bytes can be read as a fixed array.
  g_variant_get(params, channel::call_format, &name, &kind, &json, &headers, nullptr, &fd_size);
  inline_bytes = g_variant_get_child_value(params, 4);

  Call call;
  call.name = name;
  call.window = {win->label, win->id};
  call.responder = responder;
  const char* hk;
  const char* hv;
  // Header names are lowercased so later lookups can compare them exactly; values keep their case.
  while (g_variant_iter_next(headers, "(&s&s)", &hk, &hv)) {
    std::string key(hk);
    for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
    call.headers.emplace_back(std::move(key), hv);
  }
  g_variant_iter_free(headers);

  bool bad = false;
  if (kind == channel::body_json) {
    // Parsed without exceptions; malformed JSON yields a discarded value, which marks the call as
    // damaged.
    call.args = Json::parse(json, nullptr, false);
    if (call.args.is_discarded()) bad = true;
  } else if (kind == channel::body_inline) {
    call.raw = true;
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(inline_bytes, &n, 1);
    // Copied, because inline_bytes is released a few lines below.
    call.body = Bytes::copy_of(std::span(static_cast<const std::uint8_t*>(data), n));
  } else if (kind == channel::body_fd) {
    call.raw = true;
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    // Exactly one descriptor must accompany the call; any other count leaves fd at -1 and the call
    // is damaged.
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    bool ok = false;
    // adopt_sealed sets ok; a missing descriptor leaves ok false.
    if (fd >= 0) call.body = Bytes::adopt_sealed(fd, fd_size, &ok);
    bad = !ok;
  } else {
    bad = true;
  }
  // Freed on every path, damaged or not, since g_variant_get handed out owned copies of the
  // strings and the child reference.
  g_variant_unref(inline_bytes);
  g_free(const_cast<char*>(name));
  g_free(const_cast<char*>(json));
  if (bad) {
    responder->reply(Reply::fail("The call to " + call.name + " arrived damaged."));
    return TRUE;
  }

  // Framework commands run right here on the main thread, since they touch GTK objects; all other
  // names go to the app through the queue.
  if (starts_with(call.name, "plugin:")) {
    framework_command(win, call.name, call.args, std::move(call.responder));
    return TRUE;
  }
  {
    std::lock_guard lock(g->queue_mu);
    g->queue.push_back(std::move(call));
  }
  // Notified after the lock is released, so the woken worker does not block on the mutex straight
  // away.
  g->queue_cv.notify_one();
  return TRUE;
}

// ---- schemes ------------------------------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, int status, const Headers& headers,
                 GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  if (length >= 0) soup_message_headers_set_content_length(h, length);
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Plain-text reply used for errors such as 404.
void finish_text(WebKitURISchemeRequest* request, int status, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with(request, status, {{"Content-Type", "text/plain; charset=utf-8"}}, stream,
              static_cast<gint64>(text.size()));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves the program's own pages from the app's page_file function; it answers 404 for any address
// outside the origin and for files the function does not return.
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!starts_with(uri, std::string(origin) + "/")) return finish_text(request, 404, "not found");
  // The bare origin maps to "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  auto file = g->app.page_file ? g->app.page_file(path) : std::nullopt;
  if (!file) return finish_text(request, 404, "not found");
  Headers headers{{"Content-Type", std::string(file->content_type)},
                  {"Cache-Control", "no-store"}};
  // The content security policy is added only to documents, not to scripts, styles or images.
  if (file->document) headers.emplace_back("Content-Security-Policy", g->app.csp);
  // The file's bytes are moved to the heap so the GBytes can point at them without a copy; its
  // free function deletes the string.
  auto* keep = new std::string(std::move(file->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(keep->data(), keep->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with(request, 200, headers, stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A stream whose bytes are pulled piece by piece from a scheme handler; WebKit reads it off
// the main thread, so a piece may take its time.
struct PieceStream {
  // GObject instance header; it must stay the first member for the casts in the read and finalize
  // functions.
  GInputStream parent;
  // Handler-supplied producer that fills one piece and returns false when no more will follow;
  // owned here and deleted in finalize.
  std::function<bool(Bytes&)>* next;
  Bytes* piece;
  // Bytes of the current piece already handed to the reader.
  std::size_t used;
  // Set once the producer has returned false; bytes left in the last piece are still delivered.
  bool done;
  guint64 length;     // promised in Content-Length
  guint64 delivered;
};
struct PieceStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize piece_stream_read(GInputStream* s, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<PieceStream*>(s);
  while (!self->done && self->used >= self->piece->size()) {
    *self->piece = Bytes();
    self->used = 0;
    if (!(*self->next)(*self->piece)) self->done = true;
    if (self->piece->empty() && !self->done) continue;
  }
  // Reached only once the producer is done and its last piece is used up.
  if (self->used >= self->piece->size()) {
    // A body that ends short of its length fails the load rather than passing for the whole.
    if (self->delivered < self->length) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "the body ended early");
      return -1;
    }
    return 0;
  }
  gsize n = std::min<gsize>(count, self->piece->size() - self->used);
  std::memcpy(buffer, self->piece->data() + self->used, n);
  self->used += n;
  self->delivered += n;
  return static_cast<gssize>(n);
}

// Frees the producer and the piece buffer, then chains up to the parent finalize.
void piece_stream_finalize(GObject* o) {
  auto* self = reinterpret_cast<PieceStream*>(o);
  delete self->next;
  delete self->piece;
  G_OBJECT_CLASS(piece_stream_parent_class)->finalize(o);
}

void piece_stream_class_init(PieceStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = piece_stream_read;
  G_OBJECT_CLASS(klass)->finalize = piece_stream_finalize;
}
// Allocates the piece buffer at once, so read can always dereference it; next stays null until the
// scheme handler installs it.
void piece_stream_init(PieceStream* self) {
  self->next = nullptr;
  self->piece = new Bytes();
  self->used = 0;
  self->done = false;
  self->length = 0;
  self->delivered = 0;
}

// Handles a request for one of the app's schemes. The request's details are copied on the main
// thread, the handler runs through run_blocking off the main thread, and the response is posted
// back to finish the request.
void on_host_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // Points into g->app.schemes, as registered in context_for.
  const Scheme* scheme = static_cast<const Scheme*>(data);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.path = webkit_uri_scheme_request_get_path(request);
  req.method = webkit_uri_scheme_request_get_http_method(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *k, *v;
    while (soup_message_headers_iter_next(&it, &k, &v)) {
      std::string key(k);
      // Header names are lowercased as they are for page calls.
      for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
      req.headers.emplace_back(std::move(key), v);
    }
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    if (Window* w = window_of_view(view)) req.window = {w->label, w->id};
  // Keeps the request alive across the worker hop; released after it is finished on the main
  // thread.
  g_object_ref(request);
  run_blocking([scheme, req = std::move(req), request] {
    // Held by shared_ptr so the posted lambda stays copyable while still owning the response.
    auto response = std::make_shared<SchemeResponse>(scheme->handle(req));
    post([response, request] {
      // A producer function means a streamed body of the promised length; otherwise the whole body
      // is already in memory.
      if (response->next_piece) {
        auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
        // The stream takes ownership of the producer and deletes it when finalized.
        stream->next = new std::function<bool(Bytes&)>(std::move(response->next_piece));
        stream->length = response->length;
        finish_with(request, response->status, response->headers, G_INPUT_STREAM(stream),
                    static_cast<gint64>(response->length));
        g_object_unref(stream);
      } else {
        auto* keep = new Bytes(std::move(response->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            keep->data() ? keep->data() : reinterpret_cast<const std::uint8_t*>(""), keep->size(),
            [](gpointer p) { delete static_cast<Bytes*>(p); }, keep);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        finish_with(request, response->status, response->headers, stream,
                    static_cast<gint64>(g_bytes_get_size(bytes)));
        g_object_unref(stream);
        g_bytes_unref(bytes);
      }
      g_object_unref(request);
    });
  });
}

// ---- web contexts and windows ---------------------------------------------------------------

void on_initialize_extensions(WebKitWebContext* ctx, gpointer) {
  webkit_web_context_set_web_extensions_directory(ctx, g->app.extension_dir.c_str());
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "origin", g_variant_new_string(origin));
  // Address prefixes that the web process rewrites before a request leaves it.
  GVariantBuilder rewrites;
  g_variant_builder_init(&rewrites, G_VARIANT_TYPE("a(ss)"));
  for (const Scheme& s : g->app.schemes) {
    // Only plain http origins are rewritten; other origins are skipped.
    if (!starts_with(s.http_origin, "http://")) continue;
    std::string host = s.http_origin.substr(7);
    g_variant_builder_add(&rewrites, "(ss)", (s.http_origin + "/").c_str(), (s.name + "://" + host + "/").c_str());
  }
  g_variant_builder_add(&b, "{sv}", "rewrites", g_variant_builder_end(&rewrites));
  webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_builder_end(&b));
}

// A loopback port that is bound and never listened on: every connection to it is refused, and
// no other program can take it while we live.
std::string dead_proxy() {
  static std::string address = [] {
    GSocket* sock = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 asks the system for any free port, which is read back after the bind.
    GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
    guint16 port = 9;  // discard, should the bind fail
    if (sock && g_socket_bind(sock, any_port, FALSE, nullptr)) {
      if (GSocketAddress* bound = g_socket_get_local_address(sock, nullptr)) {
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_object_unref(bound);
      }
    }  // the socket stays open for the life of the process
    g_object_unref(any_port);
    g_object_unref(loopback);
    return "http://127.0.0.1:" + std::to_string(port);
  }();
  return address;
}

// True when any scheme has an HTTP origin, which is what makes context_for install the proxy.
bool brings_http_to_schemes() {
  for (const Scheme& s : g->app.schemes)
    if (!s.http_origin.empty()) return true;
  return false;
}

// Returns the cached context for a data folder, or creates one. An empty folder uses a data
// manager with default settings; otherwise data goes under the folder and cache under
// folder/cache. Each new context registers the page scheme and every app scheme.
WebKitWebContext* context_for(const std::string& data_folder) {
  auto it = g->contexts.find(data_folder);
  if (it != g->contexts.end()) return it->second;
  WebKitWebsiteDataManager* manager =
      data_folder.empty()
          ? webkit_website_data_manager_new(nullptr)
          : webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                            "base-cache-directory", (data_folder + "/cache").c_str(),
                                            nullptr);
  if (brings_http_to_schemes()) {
    // Should a request escape the rewrite, it meets a dead proxy: no name is looked up and
    // nothing leaves the machine.
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(dead_proxy().c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps the data manager, so the local reference is dropped.
  g_object_unref(manager);
  g_signal_connect(ctx, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_web_context_register_uri_scheme(ctx, origin_scheme, on_page_request, nullptr, nullptr);
  // Marked secure and CORS-enabled so the page is treated as a secure context and can make
  // cross-origin requests to its own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sm, origin_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, origin_scheme);
  for (const Scheme& s : g->app.schemes) {
    webkit_web_context_register_uri_scheme(ctx, s.name.c_str(), on_host_scheme_request,
                                           const_cast<Scheme*>(&s), nullptr);
    if (s.secure) webkit_security_manager_register_uri_scheme_as_secure(sm, s.name.c_str());
    if (s.cors) webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.name.c_str());
  }
  g->contexts[data_folder] = ctx;
  return ctx;
}

// Fire and forget: no callback is given, so results and errors are not reported.
void run_script_now(Window* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Keeps w->loaded in step with the page: a started load makes eval_script queue scripts, and a
// finished load runs the queue in order.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  Window* w = window_of_view(view);
  if (!w) return;
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loaded = true;
  // The queue is moved out before running, then cleared to leave the moved-from vector empty for
  // new entries.
  auto scripts = std::move(w->waiting_scripts);
  w->waiting_scripts.clear();
  for (const auto& s : scripts) run_script_now(w, s);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions keep WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The page stays the program's own: no navigation away from its origin, no new windows.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only navigations to the origin or to about:blank are used; new-window requests and any other
  // navigation are ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (starts_with(uri, std::string(origin) + "/") || std::strcmp(uri, "about:blank") == 0)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit the decision has been made here.
  return TRUE;
}

// Kind 1 means the web process ended and kind 2 that it stopped responding.
void report_failure(Window* w, int kind) {
  if (g->app.on_web_process_failed) g->app.on_web_process_failed(w->label, kind);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  Window* w = window_of_view(view);
  // An end requested through the API is excluded, which covers reload terminating the process
  // itself.
  if (!w || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  report_failure(w, 1);
}

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  Window* w = window_of_view(view);
  // Only the change to unresponsive is reported; becoming responsive again is not.
  if (w && !webkit_web_view_get_is_web_process_responsive(view)) report_failure(w, 2);
}

// Runs when a GTK window is destroyed: it frees the heap label given at connect time and removes
// the window from both registries. When the last window goes and run is still in gtk_main, the
// loop is asked to quit.
void on_window_destroyed(GtkWidget*, gpointer data) {
  // Copied before the heap string is deleted, since erasing by label needs it afterwards.
  std::string label = *static_cast<std::string*>(data);
  delete static_cast<std::string*>(data);
  g->windows.erase(label);
  {
    std::lock_guard lock(g->labels_mu);
    g->labels.erase(label);
  }
  if (g->windows.empty() && !g->exiting) gtk_main_quit();
}

// Builds a square pixbuf with alpha, 8 bits per channel and size*4 bytes per row, so rgba must
// hold at least size*size*4 bytes. Example: a 32-pixel icon needs 4096 bytes.
GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int size) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  return pb;
}

// Creates and shows one window with its web view; returns an error text, or no value on success.
// Runs on the main thread through build_window.
std::optional<std::string> create_window(const WindowOptions& o) {
  // Labels are unique; a second window with a live label is refused before anything is created.
  if (find_window(o.label)) return "a window labelled " + o.label + " already exists";
  WebKitWebContext* ctx = context_for(o.data_folder);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!o.init_script.empty()) {
    // The init script is injected only into frames whose address is on the origin.
    const char* allow[] = {"vorn://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "media-playback-requires-user-gesture", FALSE,
      nullptr);
  // The page starts its own sound and film (a file opened at launch has no user gesture).
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The view takes its own references, so the local references are dropped right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "user-content-manager", ucm, "settings", settings,
                                            "website-policies", policies, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  g_object_unref(policies);

  GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!gw) {
    // The view is still floating; sinking then unreffing destroys it.
    g_object_ref_sink(view);
    g_object_unref(view);
    return "the toolkit made no window";
  }
  GtkWindow* win = GTK_WINDOW(gw);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, o.width, o.height);
  GdkGeometry geo{};
  geo.min_width = o.min_width;
  geo.min_height = o.min_height;
  // Only the minimum size is given as a hint; no maximum is set.
  gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, o.decorated);
  if (!g->app.icon_rgba.empty()) {
    GdkPixbuf* pb = pixbuf_from_rgba(g->app.icon_rgba, g->app.icon_size);
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
  }
  // background is 0xRRGGBB. Example: 0x336699 gives red 0.2, green 0.4 and blue 0.6, fully opaque.
  GdkRGBA bg{((o.background >> 16) & 0xFF) / 255.0, ((o.background >> 8) & 0xFF) / 255.0,
             (o.background & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[64];
  // The same colour painted behind the view by CSS; the mask drops any bits above the low 24.
  std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", o.background & 0xFFFFFFu);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(gw), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(view));

  // Registered only after every GTK call above has run, so the window is in the maps before its
  // signals can fire.
  auto w = std::make_unique<Window>();
  w->label = o.label;
  w->id = g->next_id++;
  w->gtk = win;
  w->view = view;
  g->windows[o.label] = std::move(w);
  {
    std::lock_guard lock(g->labels_mu);
    g->labels.insert(o.label);
  }
  // The label is copied to the heap for the destroy handler, which deletes it.
  g_signal_connect(gw, "destroy", G_CALLBACK(on_window_destroyed), new std::string(o.label));
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), nullptr);
  // Returning null from "create" opens no new view for window.open or target=_blank.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, (std::string(origin) + "/" + o.page).c_str());
  gtk_widget_show_all(gw);
  return std::nullopt;
}

void fatal_from_loop(const std::string& message);

}  // namespace

// ---- public API ---------------------------------------------------------------------------

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

// False before init, since g is still null.
bool on_main_thread() { return g && std::this_thread::get_id() == g->main_thread; }

// Opens the display and creates the global state; on failure g stays null and error, when given,
// gets the reason.
bool init(std::string* error) {
  static std::string reason;
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "cannot open the display";
    return false;
  }
  g = new State;
  g->main_thread = std::this_thread::get_id();
  return true;
}

// Stores the app, starts the channel worker and runs the GTK loop until the last window closes or
// quit is called. setup runs inside the first loop iteration, so windows it builds are made on the
// main thread.
int run(AppSpec app) {
  g->app = std::move(app);
  std::thread(channel_thread).detach();
  // Ending the session asks politely: close the windows so that the exit handler runs.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer) -> gboolean { quit(); return G_SOURCE_CONTINUE; }, nullptr);
  post([] {
    if (g->app.setup) {
      // A setup error is fatal and ends the process.
      if (auto err = g->app.setup()) fatal_from_loop(*err);
    }
    // A setup that made no windows ends the loop at once, since no destroy handler would ever do
    // so.
    if (g->windows.empty()) gtk_main_quit();
  });
  gtk_main();
  // Set before on_exit, so windows destroyed during it no longer call gtk_main_quit on a loop that
  // has already ended.
  g->exiting = true;
  if (g->app.on_exit) g->app.on_exit();
  return 0;
}

// Builds a window on the main thread and waits for the result, from any thread.
std::optional<std::string> build_window(const WindowOptions& options) {
  return on_main_sync([&] { return create_window(options); });
}

// Reads the mutex-guarded label set, so any thread may ask; false before init.
bool window_exists(const std::string& label) {
  if (!g) return false;
  std::lock_guard lock(g->labels_mu);
  return g->labels.count(label) > 0;
}

// Copy of the labels taken under the lock; it may be stale by the time the caller uses it.
std::vector<std::string> window_labels() {
  std::lock_guard lock(g->labels_mu);
  return {g->labels.begin(), g->labels.end()};
}

// A script sent while the page is still loading is kept and run when the load finishes; an unknown
// label drops it.
void eval_script(const std::string& label, const std::string& script) {
  post([label, script] {
    Window* w = find_window(label);
    if (!w) return;
    if (w->loaded) run_script_now(w, script);
    else w->waiting_scripts.push_back(script);
  });
}

void reload(const std::string& label) {
  post([label] {
    if (Window* w = find_window(label)) {
      // Subscriptions are cleared because the reloaded page starts with none and must listen
      // again.
      w->listens.clear();
      // Reported as ended on purpose, which is no failure.
      webkit_web_view_terminate_web_process(w->view);
      webkit_web_view_reload(w->view);
    }
  });
}

void emit(const std::string& event, const Json& payload) {
  // Serialised once on the calling thread; the main thread sends the same text to each listening
  // window.
  std::string text = payload.dump();
  post([event, text] {
    for (auto& [_, w] : g->windows) {
      if (!w->listens.count(event)) continue;
      webkit_web_view_send_message_to_page(
          w->view,
          webkit_user_message_new(channel::event_message,
                                  g_variant_new(channel::event_format, event.c_str(), text.c_str())),
          nullptr, nullptr, nullptr);
    }
  });
}

// Replaces one window's icon on the main thread and waits for the outcome; a pixbuf that cannot be
// built gives an error text.
std::optional<std::string> set_window_icon(const std::string& label,
                                           const std::vector<std::uint8_t>& rgba,
                                           std::uint32_t size) {
  return on_main_sync([&]() -> std::optional<std::string> {
    Window* w = find_window(label);
    if (!w) return "window not found";
    GdkPixbuf* pb = pixbuf_from_rgba(rgba, static_cast<int>(size));
    if (!pb) return "the icon could not be made";
    gtk_window_set_icon(w->gtk, pb);
    g_object_unref(pb);
    return std::nullopt;
  });
}

// Restores a minimised window and raises it; an unknown label is ignored.
void bring_to_front(const std::string& label) {
  post([label] {
    if (Window* w = find_window(label)) {
      gtk_window_deiconify(w->gtk);
      gtk_window_present_with_time(w->gtk, GDK_CURRENT_TIME);
    }
  });
}

// Shows a native save dialog and blocks the caller until it is answered, returning the chosen path
// or no value on cancel. It waits for work only the main loop can run, so it must be called off
// the main thread.
std::optional<std::string> save_dialog(const std::string& label, const std::string& name,
                                       const std::vector<FileFilter>& filters) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  post([label, name, filters, done] {
    Window* w = find_window(label);
    // With an unknown label the dialog has no parent window.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Save a copy", w ? w->gtk : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // A heap copy of the shared pointer travels to the response callback, which sets the value and
    // frees the copy.
    auto* keep = new std::shared_ptr<std::promise<std::optional<std::string>>>(done);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                       auto* promise = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(p);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = file;
                           g_free(file);
                         }
                       }
                       (*promise)->set_value(path);
                       delete promise;
                       g_object_unref(d);
                     }),
                     keep);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.get();
}

// Destroys every window on the main thread; each destroy goes through on_window_destroyed, whose
// last call quits the loop.
void quit() {
  post([] {
    std::vector<GtkWindow*> all;
    // Pointers are gathered first because each destroy erases its entry from g->windows, which
    // would break an iteration over the map.
    for (auto& [_, w] : g->windows) all.push_back(w->gtk);
    for (GtkWindow* w : all) gtk_widget_destroy(GTK_WIDGET(w));
    // Covers the case with no windows at all, where no destroy handler runs to quit.
    if (g->windows.empty()) gtk_main_quit();
  });
}

namespace {
// Gives the app's fatal hook the message, prints it to stderr and aborts; it never returns.
void fatal_from_loop(const std::string& message) {
  if (g->app.fatal) g->app.fatal(message);
  g_printerr("%s\n", message.c_str());
  std::abort();
}
}  // namespace

}  // namespace fw
