// The colour dropper's time from a pointer move to the repainted magnifier, on a 3840 × 2160
// screen (a private Xvfb of that size), against a bare Xlib client that draws the same magnifier
// from the same frozen picture: the floor that the X server and the event road set.
//
//   bench_dropper VORN_VIEWER [ROUNDS] [MOVES]
//   bench_dropper VORN_VIEWER --pictures FILE    (the panels at fixed places, for comparing builds)
//
// The screen shows a pattern whose every pixel differs from its neighbours' at the panel's
// offsets. Each move warps the pointer to a new place and times until the magnifier's corner and
// centre cells show the pixels around the new place, read back from the X server. Runs of the
// viewer and of the reference alternate, ROUNDS (7 by default) each; moves come one at a time after
// a pause (a hand that moves and looks) and back to back (a hand that keeps moving). Each line
// gives the median, mean and 90th percentile of every move's time, and the ratio of medians.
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

// The panel for the pointer at (px, py) at 96 dpi: right of and below the pointer, or left of it
// near the right edge and above it near the bottom.
struct PanelAt {
  int x, y;  // the magnifier's top left
};
PanelAt panel_at(int px, int py) {
  const int o = 26;
  return {px + offset + side + 4 <= screen_w ? px + offset : px - side - offset,
          py + offset + side + o + 4 <= screen_h ? py + offset : py - side - o - offset};
}

std::uint32_t shown_at(int x, int y) {
  return x >= 0 && y >= 0 && x < screen_w && y < screen_h ? pattern(x, y) : 0x202020;
}

// Whole panels as the viewer draws them at fixed places, edges and corners included, written to
// a file: the same file from two builds proves the picture unchanged, pixel for pixel.
int write_pictures(Display* d, const std::string& out_path) {
  const std::pair<int, int> at[] = {{2000, 1500}, {3000, 200},  {1400, 1100}, {3800, 600},  {2000, 2100},
                                    {3839, 2159}, {0, 2000},    {3000, 0},    {1500, 1900}, {3790, 2050},
                                    {2222, 1111}, {1301, 1001}, {3704, 1500}, {2500, 2000}};
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (!out) return 1;
  const int w = side + 4, h = side + 26 + 4;
  for (auto [px, py] : at) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, px, py);
    XFlush(d);
    PanelAt p = panel_at(px, py);
    auto drawn = [&] {
      XImage* img = XGetImage(d, DefaultRootWindow(d), p.x - 2, p.y - 2, w, h, AllPlanes, ZPixmap);
      if (!img) return false;
      bool ok = (XGetPixel(img, 0, 0) & 0xFFFFFF) == 0x202020 &&
                (XGetPixel(img, 3, 3) & 0xFFFFFF) == shown_at(px - 5, py - 5) &&
                (XGetPixel(img, 2 + 52, 2 + 52) & 0xFFFFFF) == shown_at(px, py) &&
                (XGetPixel(img, 2 + side - 1, 2 + side - 1) & 0xFFFFFF) == shown_at(px + 5, py + 5);
      XDestroyImage(img);
      return ok;
    };
    auto t0 = Clock::now();
    while (!drawn()) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) {
        std::fprintf(stderr, "no panel for the pointer at %d,%d\n", px, py);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XImage* img = XGetImage(d, DefaultRootWindow(d), p.x - 2, p.y - 2, w, h, AllPlanes, ZPixmap);
    std::fprintf(out, "panel for %d,%d at %d,%d, %dx%d\n", px, py, p.x - 2, p.y - 2, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint32_t v = static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF);
        std::fwrite(&v, 4, 1, out);
      }
    XDestroyImage(img);
  }
  std::fclose(out);
  std::printf("%zu panels written to %s\n", std::size(at), out_path.c_str());
  return 0;
}

struct Stats {
  std::vector<double> ms;
  int missed = 0;
  std::vector<double> round_means;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char* name, Stats& s) {
  std::sort(s.ms.begin(), s.ms.end());
  double n = static_cast<double>(s.ms.size());
  double mean = 0, var = 0;
  for (double v : s.ms) mean += v / n;
  for (double v : s.ms) var += (v - mean) * (v - mean) / std::max(n - 1, 1.0);
  // The 90th percentile by nearest rank.
  std::size_t rank = static_cast<std::size_t>(std::ceil(0.9 * n));
  double p90 = s.ms[std::max<std::size_t>(rank, 1) - 1];
  double rmin = *std::min_element(s.round_means.begin(), s.round_means.end());
  double rmax = *std::max_element(s.round_means.begin(), s.round_means.end());
  std::printf("%-44s %6.2f  %6.2f  %6.2f  %5.2f  %6.2f   %5.2f–%5.2f  %zu%s\n", name, median_of(s.ms), mean, p90,
              std::sqrt(var), s.ms.back(), rmin, rmax, s.ms.size(),
              s.missed ? (" (" + std::to_string(s.missed) + " missed)").c_str() : "");
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double a = 0, b = 0, c = 0;
  if (f && std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3) {
    std::fclose(f);
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f, %.2f, %.2f", a, b, c);
    return text;
  }
  if (f) std::fclose(f);
  return "load unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--reference") return run_reference();
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_dropper VORN_VIEWER [ROUNDS] [MOVES]\n"
                         "       bench_dropper VORN_VIEWER --pictures FILE\n");
    return 2;
  }
  const std::string viewer = argv[1];
  const bool pictures = argc == 4 && std::string(argv[2]) == "--pictures";
  const int rounds = argc > 2 && !pictures ? std::max(1, std::atoi(argv[2])) : 7;
  const int moves = argc > 3 && !pictures ? std::max(1, std::atoi(argv[3])) : 100;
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

  if (pictures) {
    Process p = start({viewer}, viewer_env);
    auto t0 = Clock::now();
    while (!keyboard_held(d) && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = write_pictures(d, argv[3]);
    p.end();
    XCloseDisplay(d);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::filesystem::remove_all(home);
    return status;
  }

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

  std::printf("Colour dropper: pointer move to repainted magnifier, %dx%d screen, %d rounds of %d moves each, %s\n",
              screen_w, screen_h, rounds, moves, load_average().c_str());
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
  std::printf("%s at the end\n", load_average().c_str());
  std::printf("%-44s %6s  %6s  %6s  %5s  %6s   %11s  %s\n", "ms", "median", "mean", "p90", "sd", "max", "round means",
              "moves");
  for (int who = 0; who < 2; ++who)
    for (int gap = 0; gap < 2; ++gap)
      if (!stats[who][gap].ms.empty()) report(names[who][gap], stats[who][gap]);
  const char* gaps[2] = {"after a pause", "back to back"};
  for (int gap = 0; gap < 2; ++gap)
    if (!stats[0][gap].ms.empty() && !stats[1][gap].ms.empty())
      std::printf("vorn-viewer / bare Xlib magnifier, %s: ratio of medians %.2f%s\n", gaps[gap],
                  median_of(stats[0][gap].ms) / median_of(stats[1][gap].ms), gap == 0 ? " (goal <= 3)" : "");

  XCloseDisplay(d);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::filesystem::remove_all(home);
  return 0;
}
