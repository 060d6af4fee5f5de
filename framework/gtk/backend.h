#pragma once
// What the GTK/WebKitGTK backend's files share: the window record, the one backend state and the
// main-thread helpers. Private to framework/gtk/.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/arguments.h"

namespace fw::backend {

constexpr const char* origin_scheme = "vorn";
constexpr const char* origin = "vorn://localhost";

struct Window {
  std::string label;
  std::uint64_t id = 0;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  GtkOverlay* layers = nullptr;        // holds the web view, and the host's widgets above it
  GtkWidget* page_button = nullptr;    // caption_overlay.cpp
  std::set<std::string> listens;
  std::string start_uri;               // the page's own address: what a reload loads
  bool dark = false;                   // the look it was opened with, kept while it is open
  guint unanswered = 0;                // runs while the web process does not answer
  GdkRectangle placed{};               // pointer_sync.cpp: where the window last was, and its size
  guint pointer_sync = 0;              // pending: tell the web view where the pointer now is
  bool loaded = false;
  std::vector<std::string> waiting_scripts;
};

// A call on its way to its window's channel thread, its JSON arguments not read yet.
struct Incoming {
  Call call;
  bool json_kind = false;  // the arguments are JSON: this text, or the same in a memory file
  std::string json;
  Bytes json_file;
};
struct Lane;

struct State {
  AppSpec app;
  std::thread::id main_thread;
  std::map<std::string, WebKitWebContext*> contexts;  // by web data folder
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::uint64_t next_id = 1;

  std::mutex labels_mu;  // guards `labels`, the window registry seen from other threads
  std::set<std::string> labels;

  std::mutex lanes_mu;  // each window's channel thread, by label
  std::map<std::string, std::shared_ptr<Lane>> lanes;

  bool exiting = false;
};


extern State* g;

// Main thread only.
Window* find_window(const std::string& label);
Window* window_of_view(WebKitWebView* view);

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Runs `fn` on the main thread and answers its result; at once when already there.
template <typename F>
auto on_main_sync(F&& fn) -> decltype(fn()) {
  if (on_main_thread()) return fn();
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  post([task] { (*task)(); });
  return fut.get();
}

[[noreturn]] void fatal_from_loop(const std::string& message);

// channel.cpp
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer);
// The window has gone: its channel thread answers what is queued and ends.
void close_lane(const std::string& label);
// framework_commands.cpp: `name` is "plugin:<group>|<command>".
void framework_command(Window* win, const std::string& name, const Json& args,
                       std::shared_ptr<Responder> responder);
// dialogs.cpp
void open_dialog(Window* win, const Args& args, std::shared_ptr<Responder> responder);
// schemes.cpp
WebKitWebContext* context_for(const std::string& data_folder);
// resize_edges.cpp: edges for a window without a system frame.
void add_resize_edges(Window* w);
// pointer_sync.cpp: the web view hears where a still pointer lies after its window moves or
// resizes; `forget_pointer` drops what is pending for a window that goes.
void keep_pointer_known(Window* w);
void forget_pointer(Window* w);
// context_menu.cpp: the web view's "context-menu" signal.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
// file_drops.cpp
void take_file_drops(Window* w);
// windows.cpp
std::optional<std::string> create_window(const WindowOptions& o);
void send_event(Window* w, const std::string& event, const std::string& payload_json);

}  // namespace fw::backend
