// The name of the pointer shape the X server shows now, for the tests of the window's edges:
//   vorn-cursor-name
// Prints the name the shape was loaded by ("se-resize", "left_ptr"), or an empty line for a
// shape without a name. Exits 2 without a display or the XFIXES extension.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return 2;
  XFixesCursorImage* image = XFixesGetCursorImage(d);
  if (!image) return 2;
  std::printf("%s\n", image->name ? image->name : "");
  XFree(image);
  XCloseDisplay(d);
  return 0;
}
