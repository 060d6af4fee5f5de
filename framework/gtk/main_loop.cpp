// The main loop: posting to the main thread, start, run and quit.
#include <cstdlib>

#include "framework/gtk/backend.h"
#include "platform/end_signals.h"

namespace fw {
namespace backend {

State* g = nullptr;

namespace {
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}
}  // namespace

void fatal_from_loop(const std::string& message) {
  if (g->app.fatal) g->app.fatal(message);
  g_printerr("%s\n", message.c_str());
  std::abort();
}

}  // namespace backend

using namespace backend;

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

bool on_main_thread() { return g && std::this_thread::get_id() == g->main_thread; }

bool init(std::string* error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* x = g_getenv("DISPLAY");
    if (error && x && *x) *error = std::string("the display ") + x + " could not be opened.";
    else if (error) *error = "there is no display to show its window on (DISPLAY is not set, and no Wayland display answered).";
    return false;
  }
  g = new State;
  g->main_thread = std::this_thread::get_id();
  return true;
}

int run(AppSpec app) {
  g->app = std::move(app);
  // Ending the session asks politely: close the windows so that the exit handler runs. A loop
  // that does not answer must not make the process deaf to it, so the end then comes anyway.
  platform::end_on_signals([] { quit(); });
  post([] {
    if (g->app.setup) {
      if (auto err = g->app.setup()) fatal_from_loop(*err);
    }
    if (g->windows.empty()) gtk_main_quit();
  });
  gtk_main();
  g->exiting = true;
  if (g->app.on_exit) g->app.on_exit();
  return 0;
}

void quit() {
  post([] {
    std::vector<GtkWindow*> all;
    for (auto& [_, w] : g->windows) all.push_back(w->gtk);
    for (GtkWindow* w : all) gtk_widget_destroy(GTK_WIDGET(w));
    if (g->windows.empty()) gtk_main_quit();
  });
}

}  // namespace fw
