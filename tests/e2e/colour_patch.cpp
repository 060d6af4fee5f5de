// A rectangle of one colour on the test display, for the colour dropper's tests and benchmark:
//   vorn-colour-patch X Y WIDTH HEIGHT RRGGBB
// An override-redirect window, so that it lies where it is put with or without a window
// manager. Prints "ready" once its colour is on the screen, then stays until it is ended.
//   vorn-colour-patch --held
// Exits 0 when another client holds the keyboard (the dropper takes it last), 1 when not.
//   vorn-colour-patch --hold
// Holds the keyboard, prints "held", and keeps it until it is ended.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int held() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  int status = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XCloseDisplay(d);
  return status == AlreadyGrabbed ? 0 : 1;
}

int hold() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  if (XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) return 1;
  XSync(d, False);
  std::puts("held");
  std::fflush(stdout);
  for (XEvent e;;) XNextEvent(d, &e);
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--held") return held();
  if (argc == 2 && std::string(argv[1]) == "--hold") return hold();
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT RRGGBB\n", argv[0]);
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  unsigned width = static_cast<unsigned>(std::atoi(argv[3])), height = static_cast<unsigned>(std::atoi(argv[4]));
  unsigned long rgb = std::strtoul(argv[5], nullptr, 16);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int screen = DefaultScreen(d);
  XVisualInfo vi;
  if (!XMatchVisualInfo(d, screen, 24, TrueColor, &vi)) return 1;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;  // a 24-bit TrueColor pixel is 0xRRGGBB
  a.event_mask = ExposureMask;
  Window w = XCreateWindow(d, RootWindow(d, screen), x, y, width, height, 0, 24, InputOutput, vi.visual,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(d, w, "vorn colour patch");
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == Expose) break;
  }
  XClearWindow(d, w);
  XSync(d, False);
  std::puts("ready");
  std::fflush(stdout);
  for (XEvent e;;) XNextEvent(d, &e);
}
