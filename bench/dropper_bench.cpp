// The colour dropper's time from a pointer move to the repainted magnifier, on a 3840 × 2160
// screen (a private Xvfb of that size), against a bare Xlib client that draws the same magnifier
// from the same frozen picture: the floor that the X server and the event road set.
//
//   bench_dropper VORN_VIEWER [ROUNDS] [MOVES]
//
// The screen shows a pattern whose every pixel differs from its neighbours' at the panel's
// offsets. Each move warps the pointer to a new place and times until the magnifier's corner and
// centre cells show the pixels around the new place, read back from the X server. Runs of the
// viewer and of the reference alternate; moves come one at a time after a pause (a hand that
// moves and looks) and back to back (a hand that keeps moving).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int screen_w = 3840, screen_h = 2160;
constexpr int cell = 10, cells = 11, offset = 22;  // at 96 dpi
constexpr int side = cell * cells;

std::uint32_t pattern(int x, int y) {
  return static_cast<std::uint32_t>(((x * 7) & 0xFF) << 16 | ((y * 5) & 0xFF) << 8 | (((x + y) * 3) & 0xFF));
}

// ---- the reference: a bare Xlib dropper ---------------------------------------------------------

int run_reference() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window root = DefaultRootWindow(d);
  XImage* snapshot = XGetImage(d, root, 0, 0, screen_w, screen_h, AllPlanes, ZPixmap);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = PointerMotionMask | ExposureMask | KeyPressMask;
  Window w = XCreateWindow(d, root, 0, 0, screen_w, screen_h, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &a);
  Pixmap frozen = XCreatePixmap(d, w, screen_w, screen_h, 24);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XPutImage(d, frozen, gc, snapshot, 0, 0, 0, 0, screen_w, screen_h);
  XSetWindowBackgroundPixmap(d, w, frozen);
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == Expose) break;
  }
  XGrabPointer(d, w, False, PointerMotionMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XFlush(d);
  std::vector<char> buffer(static_cast<std::size_t>(side) * side * 4);
  XImage* magnifier = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, buffer.data(), side, side,
                                   32, side * 4);
  int px = -1, py = -1;
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type != MotionNotify) continue;
    px = e.xmotion.x;
    py = e.xmotion.y;
    if (XPending(d)) continue;  // draw only the last of the moves that queued up
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        int sx = px - cells / 2 + x / cell, sy = py - cells / 2 + y / cell;
        unsigned long v = sx >= 0 && sy >= 0 && sx < screen_w && sy < screen_h ? XGetPixel(snapshot, sx, sy) : 0x202020;
        XPutPixel(magnifier, x, y, v);
      }
    XPutImage(d, w, gc, magnifier, 0, 0, px + offset, py + offset, side, side);
    XFlush(d);
  }
}

// ---- the measuring side ------------------------------------------------------------------------

struct Process {
  pid_t pid = -1;
  void end() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        kill(-pid, SIGKILL);
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

Process start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Process p;
  p.pid = fork();
  if (p.pid == 0) {
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return p;
}

std::string start_xvfb(pid_t* pid) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  *pid = fork();
  if (*pid == 0) {
    setsid();
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string size = std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", std::to_string(fds[1]).c_str(), "-screen", "0", size.c_str(), "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  for (char c; read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

// Shows the pattern over the whole screen.
Window show_pattern(Display* d) {
  Window root = DefaultRootWindow(d);
  std::vector<char> pixels(static_cast<std::size_t>(screen_w) * screen_h * 4);
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, pixels.data(), screen_w,
                               screen_h, 32, screen_w * 4);
  for (int y = 0; y < screen_h; ++y)
    for (int x = 0; x < screen_w; ++x) XPutPixel(image, x, y, pattern(x, y));
  Pixmap pm = XCreatePixmap(d, root, screen_w, screen_h, 24);
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, image, 0, 0, 0, 0, screen_w, screen_h);
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixmap = pm;
  Window w = XCreateWindow(d, root, 0, 0, screen_w, screen_h, 0, 24, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixmap, &a);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

bool keyboard_held(Display* d) {
  int status = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  return status == AlreadyGrabbed;
}

// Whether the magnifier for the pointer at (px, py) is on the screen.
bool magnifier_shows(Display* d, int px, int py) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), px + offset, py + offset, 53, 53, AllPlanes, ZPixmap);
  if (!img) return false;
  bool ok = (XGetPixel(img, 0, 0) & 0xFFFFFF) == pattern(px - 5, py - 5) &&
            (XGetPixel(img, 52, 52) & 0xFFFFFF) == pattern(px, py);
  XDestroyImage(img);
  return ok;
}

// Moves the pointer and answers the milliseconds until the magnifier follows; negative when it
// did not within two seconds.
double move_and_time(Display* d, int px, int py) {
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, px, py);
  XFlush(d);
  auto t0 = Clock::now();
  while (!magnifier_shows(d, px, py))
    if (Clock::now() - t0 > std::chrono::seconds(2)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  std::vector<double> ms;
  int missed = 0;
  std::vector<double> round_means;
};

void report(const char* name, Stats& s) {
  std::sort(s.ms.begin(), s.ms.end());
  double n = static_cast<double>(s.ms.size());
  double mean = 0, var = 0;
  for (double v : s.ms) mean += v / n;
  for (double v : s.ms) var += (v - mean) * (v - mean) / std::max(n - 1, 1.0);
  auto q = [&](double f) { return s.ms[std::min(s.ms.size() - 1, static_cast<std::size_t>(f * (n - 1) + 0.5))]; };
  double rmin = *std::min_element(s.round_means.begin(), s.round_means.end());
  double rmax = *std::max_element(s.round_means.begin(), s.round_means.end());
  std::printf("%-44s %6.2f ± %5.2f  %6.2f  %6.2f  %6.2f   %5.2f–%5.2f  %zu%s\n", name, mean, std::sqrt(var), q(0.5),
              q(0.9), s.ms.back(), rmin, rmax, s.ms.size(),
              s.missed ? (" (" + std::to_string(s.missed) + " missed)").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--reference") return run_reference();
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_dropper VORN_VIEWER [ROUNDS] [MOVES]\n");
    return 2;
  }
  const std::string viewer = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
  const int moves = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  pid_t xvfb = -1;
  std::string display = start_xvfb(&xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  show_pattern(d);

  char tmpl[] = "/tmp/vorn-dropper-bench-XXXXXX";
  std::string home = mkdtemp(tmpl);
  for (const char* sub : {"/home", "/data", "/config", "/cache", "/tmp", "/run"})
    std::filesystem::create_directories(home + sub);
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> viewer_env = {
      {"HOME", home + "/home"}, {"XDG_DATA_HOME", home + "/data"}, {"XDG_CONFIG_HOME", home + "/config"},
      {"XDG_CACHE_HOME", home + "/cache"}, {"TMPDIR", home + "/tmp"}, {"XDG_RUNTIME_DIR", home + "/run"},
      {"GTK_A11Y", "none"}, {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/run/no-session-bus"},
      {"VORN_PAGE_LOG", home + "/page.log"}, {"VORN_EVAL_WAIT", "1"},
      {"VORN_EVAL", "vorn.invoke('pick_colour')"}};

  // The same places for every run, where the panel goes right of and below the pointer, and
  // away from the viewer's own window, which the frozen picture shows at the top left.
  std::vector<std::pair<int, int>> places;
  std::uint32_t seed = 12345;
  auto next = [&](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(n));
  };
  while (places.size() < static_cast<std::size_t>(moves) + 10) {
    int x = 50 + next(screen_w - 250), y = 50 + next(screen_h - 250);
    if (x > 1300 || y > 1000) places.emplace_back(x, y);
  }

  std::printf("Colour dropper: pointer move to repainted magnifier, %dx%d screen, %d rounds of %d moves each\n",
              screen_w, screen_h, rounds, moves);
  std::printf("%-44s %14s  %6s  %6s  %6s   %11s  %s\n", "ms", "mean ± sd", "median", "p90", "max", "round means",
              "moves");
  Stats stats[2][2];  // [viewer, reference][after a pause, back to back]
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      int who = (r + k) % 2;  // alternate which goes first
      Process p = who == 0 ? start({viewer}, viewer_env) : start({self, "--reference"}, {});
      auto t0 = Clock::now();
      while (!keyboard_held(d) && Clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Warm up: the first moves also wait for the cover to be drawn at all.
      for (int i = 0; i < 10; ++i) {
        auto [x, y] = places[static_cast<std::size_t>(i)];
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XFlush(d);
        auto w0 = Clock::now();
        while (!magnifier_shows(d, x, y) && Clock::now() - w0 < std::chrono::seconds(30))
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (int gap = 0; gap < 2; ++gap) {
        Stats& s = stats[who][gap];
        double sum = 0;
        int n = 0;
        for (int i = 0; i < moves; ++i) {
          auto [x, y] = places[static_cast<std::size_t>(10 + (i + gap * 37) % moves)];
          if (gap == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
          double ms = move_and_time(d, x, y);
          if (ms < 0) {
            ++s.missed;
            continue;
          }
          s.ms.push_back(ms);
          sum += ms;
          ++n;
        }
        if (n) s.round_means.push_back(sum / n);
      }
      p.end();
    }
  }
  const char* names[2][2] = {{"vorn-viewer pick_colour, after a pause", "vorn-viewer pick_colour, back to back"},
                             {"bare Xlib magnifier, after a pause", "bare Xlib magnifier, back to back"}};
  for (int who = 0; who < 2; ++who)
    for (int gap = 0; gap < 2; ++gap)
      if (!stats[who][gap].ms.empty()) report(names[who][gap], stats[who][gap]);

  XCloseDisplay(d);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::filesystem::remove_all(home);
  return 0;
}
