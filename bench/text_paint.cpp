// bench_text_paint LEFT TOP RIGHT BOTTOM DARK CEILING_S -- PROGRAM ARGS...
// Starts PROGRAM in a session of its own and reads the screen's band [LEFT, RIGHT) x [TOP, BOTTOM)
// (root window of $DISPLAY, whose own ground must be light: Xvfb -wr) again and again until at least DARK of its pixels are dark (green
// below 100); prints the seconds from the start to the start of that reading, or "none" when
// CEILING_S passed or the program ended first. Then ends the program's session and waits until
// the band holds no dark pixel any more, so that the next start begins from an empty screen.
// For bench/text_paint_bench.py.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

long dark_pixels(Display* display, int left, int top, int right, int bottom) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, right - left, bottom - top, AllPlanes,
                            ZPixmap);
  if (!image) return 0;
  long dark = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x)
      if (((XGetPixel(image, x, y) & image->green_mask) >> 8 & 0xff) < 100) ++dark;
  XDestroyImage(image);
  return dark;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9 || std::string_view(argv[7]) != "--") {
    std::fprintf(stderr, "usage: %s LEFT TOP RIGHT BOTTOM DARK CEILING_S -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  const int left = std::atoi(argv[1]), top = std::atoi(argv[2]), right = std::atoi(argv[3]),
            bottom = std::atoi(argv[4]);
  const long wanted = std::atol(argv[5]);
  const double ceiling = std::atof(argv[6]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  pid_t child = fork();
  if (child == 0) {
    setsid();
    execvp(argv[8], argv + 8);
    _exit(127);
  }
  double found = -1;
  for (;;) {
    const auto taken = clock::now();
    const double since = std::chrono::duration<double>(taken - start).count();
    if (since > ceiling) break;
    if (dark_pixels(display, left, top, right, bottom) >= wanted) {
      found = since;
      break;
    }
    if (waitpid(child, nullptr, WNOHANG) == child) {
      child = -1;
      break;
    }
    usleep(5000);  // a reading every few milliseconds leaves the cores to the programs timed
  }
  if (found >= 0) std::printf("%.4f\n", found);
  else std::printf("none\n");
  std::fflush(stdout);
  if (child > 0) {
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  const auto cleared = clock::now() + std::chrono::seconds(30);
  while (clock::now() < cleared && dark_pixels(display, left, top, right, bottom) > 0) usleep(20000);
  XCloseDisplay(display);
  return 0;
}
