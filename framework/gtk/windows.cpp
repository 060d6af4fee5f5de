// Windows and their web views: building, scripts, reloads, events, icons.
#include <cstring>

#include "framework/gtk/backend.h"
#include "framework/json_text.h"
#include "framework/web_extension/protocol.h"

namespace fw {
namespace backend {


Window* find_window(const std::string& label) {
  auto it = g->windows.find(label);
  return it == g->windows.end() ? nullptr : it->second.get();
}

Window* window_of_view(WebKitWebView* view) {
  for (auto& [_, w] : g->windows)
    if (w->view == view) return w.get();
  return nullptr;
}

namespace {

// The web view answers prefers-color-scheme from one wish of the whole toolkit, so that a window
// opened dark would turn every open page dark. Each page is told its own window's scheme
// instead, fixed for as long as it is open: the colours the page lets the scheme choose
// (color-scheme, light-dark()) and what matchMedia answers for the preference.
std::string colour_scheme_script(bool dark) {
  return std::string("(function () {\n  var scheme = '") + (dark ? "dark" : "light") + "';\n" + R"(
  function apply() {
    var root = document.documentElement;
    if (root) root.style.colorScheme = scheme;
  }
  apply();
  document.addEventListener('readystatechange', apply);
  var engine = window.matchMedia;
  var preference = /^\s*\(\s*prefers-color-scheme\s*:\s*(light|dark)\s*\)\s*$/i;
  Object.defineProperty(window, 'matchMedia', {
    value: function matchMedia(query) {
      var asked = preference.exec(String(query));
      if (!asked) return engine.apply(window, arguments);
      return engine.call(window, asked[1].toLowerCase() === scheme ? 'all' : 'not all');
    },
    writable: false, configurable: false, enumerable: true
  });
})();
)";
}

void add_document_script(WebKitUserContentManager* ucm, const std::string& source) {
  const char* allow[] = {"vorn://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

void run_script_now(Window* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  Window* w = window_of_view(view);
  if (!w) return;
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loaded = true;
  auto scripts = std::move(w->waiting_scripts);
  w->waiting_scripts.clear();
  for (const auto& s : scripts) run_script_now(w, s);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The page stays the program's own: no navigation away from its origin, no new windows.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (starts_with(uri, std::string(origin) + "/") || std::strcmp(uri, "about:blank") == 0)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void report_failure(Window* w, int kind) {
  if (g->app.on_web_process_failed) g->app.on_web_process_failed(w->label, kind);
}

void stop_unanswered_clock(Window* w) {
  if (w->unanswered) g_source_remove(w->unanswered);
  w->unanswered = 0;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  Window* w = window_of_view(view);
  if (!w) return;
  stop_unanswered_clock(w);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  report_failure(w, 1);
}

gboolean on_unanswered_too_long(gpointer data) {
  Window* w = find_window(*static_cast<std::string*>(data));
  if (!w) return G_SOURCE_REMOVE;
  w->unanswered = 0;
  if (!webkit_web_view_get_is_web_process_responsive(w->view)) report_failure(w, 2);
  return G_SOURCE_REMOVE;
}

// The engine calls a web process unresponsive a few seconds after an input goes unanswered,
// which a page busy with a long script, or a first load on a loaded machine, also is. Only one
// that stays so for the whole limit has failed; one that answers again was just busy.
void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  Window* w = window_of_view(view);
  if (!w) return;
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    stop_unanswered_clock(w);
    return;
  }
  if (w->unanswered) return;
  auto ms = static_cast<guint>(g->app.unanswered_limit.count());
  w->unanswered = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_unanswered_too_long, new std::string(w->label),
                                     [](gpointer label) { delete static_cast<std::string*>(label); });
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  std::string label = *static_cast<std::string*>(data);
  delete static_cast<std::string*>(data);
  if (Window* w = find_window(label)) {
    stop_unanswered_clock(w);
    forget_pointer(w);
  }
  g->windows.erase(label);
  close_lane(label);
  {
    std::lock_guard lock(g->labels_mu);
    g->labels.erase(label);
  }
  if (g->windows.empty() && !g->exiting) gtk_main_quit();
}

GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int size) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

std::optional<std::string> create_window(const WindowOptions& o) {
  if (find_window(o.label)) return "a window labelled " + o.label + " already exists";
  WebKitWebContext* ctx = context_for(o.data_folder);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_document_script(ucm, colour_scheme_script(o.dark));
  if (!o.init_script.empty()) add_document_script(ucm, o.init_script);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "media-playback-requires-user-gesture", FALSE,
      nullptr);
  // The page starts its own sound and film (a file opened at launch has no user gesture).
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "user-content-manager", ucm, "settings", settings,
                                            "website-policies", policies, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  g_object_unref(policies);

  GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!gw) {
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
  gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, o.decorated);
  if (!g->app.icon_rgba.empty()) {
    GdkPixbuf* pb = pixbuf_from_rgba(g->app.icon_rgba, g->app.icon_size);
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
  }
  GdkRGBA bg{((o.background >> 16) & 0xFF) / 255.0, ((o.background >> 8) & 0xFF) / 255.0,
             (o.background & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[64];
  std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", o.background & 0xFFFFFFu);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(gw), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The web view lies under an overlay, so that the host can put widgets of its own above it.
  GtkWidget* layers = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layers), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(gw), layers);

  auto w = std::make_unique<Window>();
  w->label = o.label;
  w->id = g->next_id++;
  w->gtk = win;
  w->view = view;
  w->layers = GTK_OVERLAY(layers);
  w->start_uri = std::string(origin) + "/" + o.page;
  w->dark = o.dark;
  g->windows[o.label] = std::move(w);
  {
    std::lock_guard lock(g->labels_mu);
    g->labels.insert(o.label);
  }
  g_signal_connect(gw, "destroy", G_CALLBACK(on_window_destroyed), new std::string(o.label));
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  Window* made = g->windows[o.label].get();
  take_file_drops(made);
  keep_pointer_known(made);
  webkit_web_view_load_uri(view, made->start_uri.c_str());
  gtk_widget_show_all(gw);
  if (!o.decorated) add_resize_edges(made);
  return std::nullopt;
}

void fatal_from_loop(const std::string& message);

void send_event(Window* w, const std::string& event, const std::string& payload_json) {
  webkit_web_view_send_message_to_page(
      w->view,
      webkit_user_message_new(channel::event_message,
                              g_variant_new(channel::event_format, event.c_str(), payload_json.c_str())),
      nullptr, nullptr, nullptr);
}

}  // namespace backend

using namespace backend;

std::optional<std::string> build_window(const WindowOptions& options) {
  return on_main_sync([&] { return create_window(options); });
}

bool window_exists(const std::string& label) {
  if (!g) return false;
  std::lock_guard lock(g->labels_mu);
  return g->labels.count(label) > 0;
}

std::vector<std::string> window_labels() {
  std::lock_guard lock(g->labels_mu);
  return {g->labels.begin(), g->labels.end()};
}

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
      w->listens.clear();
      stop_unanswered_clock(w);
      // Reported as ended on purpose, which is no failure.
      webkit_web_view_terminate_web_process(w->view);
      // The page's own address, not the view's: a first load that never committed has nothing
      // the view could reload.
      webkit_web_view_load_uri(w->view, w->start_uri.c_str());
    }
  });
}

void emit(const std::string& event, const Json& payload) {
  std::string text = write_json(payload);
  post([event, text] {
    for (auto& [_, w] : g->windows) {
      if (!w->listens.count(event)) continue;
      send_event(w.get(), event, text);
    }
  });
}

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

void bring_to_front(const std::string& label) {
  post([label] {
    if (Window* w = find_window(label)) {
      gtk_window_deiconify(w->gtk);
      gtk_window_present_with_time(w->gtk, GDK_CURRENT_TIME);
    }
  });
}

}  // namespace fw
