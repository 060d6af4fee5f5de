// Loaded ahead of GTK: the toolkit makes no top-level window for the program itself, so building
// its first window fails the way it does when the display refuses one. The libraries it uses
// (the web engine makes windows of its own) still get theirs.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstring>

namespace {

bool called_from_a_library(void* return_address) {
  Dl_info caller{};
  return dladdr(return_address, &caller) && caller.dli_fname && std::strstr(caller.dli_fname, ".so");
}

}  // namespace

extern "C" GtkWidget* gtk_window_new(GtkWindowType type) {
  if (!called_from_a_library(__builtin_return_address(0))) return nullptr;
  using Real = GtkWidget* (*)(GtkWindowType);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_window_new"));
  return real(type);
}
