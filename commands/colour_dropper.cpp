#include "commands/colour_dropper.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/blocking_job.h"
#include "platform/fault_signals.h"

namespace vorn {

// ---- the panel ---------------------------------------------------------------------------------

DropperSizes dropper_sizes(double dpi) {
  int whole_dpi = std::max(static_cast<int>(std::lround(dpi)), 96);
  float s = std::max(static_cast<float>(whole_dpi) / 96.0f, 1.0f);
  DropperSizes z;
  z.cell = static_cast<int>(std::lround(10.0f * s));
  z.swatch_row = static_cast<int>(std::lround(26.0f * s));
  z.offset = static_cast<int>(std::lround(22.0f * s));
  z.magnifier = magnifier_cells * z.cell;
  z.text_height = whole_dpi * 15 / 96;
  z.text_room = static_cast<int>(std::trunc(15.0f * s));
  return z;
}

PanelPlace place_panel(int px, int py, int width, int height, const DropperSizes& z) {
  const int m = z.magnifier, o = z.swatch_row, r = z.offset;
  PanelPlace p;
  p.x = px + r + m + 4 <= width ? px + r : px - m - r;
  p.y = py + r + m + o + 4 <= height ? py + r : py - m - o - r;
  p.panel = {p.x - 2, p.y - 2, p.x + m + 2, p.y + m + o + 2};
  p.swatch = {p.x + 4, p.y + m + 5, p.x + o - 6, p.y + m + o - 5};
  p.label_x = p.swatch.right + 8;
  p.label_y = p.y + m + (o - z.text_room) / 2;
  return p;
}

SourcePixel magnifier_source(int px, int py, int dx, int dy, int cell) {
  return {px - magnifier_cells / 2 + dx / cell, py - magnifier_cells / 2 + dy / cell};
}

std::uint32_t colour_under(const fw::Pixels& picture, int px, int py) {
  int x = std::clamp(px, 0, picture.width - 1);
  int y = std::clamp(py, 0, picture.height - 1);
  return picture.at(x, y) & 0xFFFFFF;
}

static std::string hex_colour(std::uint32_t rgb, const char* format) {
  char text[8];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(rgb & 0xFFFFFF));
  return text;
}

std::string colour_label(std::uint32_t rgb) { return hex_colour(rgb, "#%06X"); }
std::string colour_answer(std::uint32_t rgb) { return hex_colour(rgb, "#%06x"); }

namespace {

fw::PixelRect clip(fw::PixelRect r, const fw::Pixels& p) {
  return {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, p.width), std::min(r.bottom, p.height)};
}

void fill(fw::Pixels& frame, fw::PixelRect r, std::uint32_t rgb) {
  r = clip(r, frame);
  for (int y = r.top; y < r.bottom; ++y) std::fill_n(frame.row(y) + r.left, std::max(r.right - r.left, 0), rgb);
}

// A one-pixel frame on the rectangle's outermost pixels.
void outline(fw::Pixels& frame, fw::PixelRect r, std::uint32_t rgb) {
  fill(frame, {r.left, r.top, r.right, r.top + 1}, rgb);
  fill(frame, {r.left, r.bottom - 1, r.right, r.bottom}, rgb);
  fill(frame, {r.left, r.top, r.left + 1, r.bottom}, rgb);
  fill(frame, {r.right - 1, r.top, r.right, r.bottom}, rgb);
}

void copy_back(fw::Pixels& frame, const fw::Pixels& snapshot, fw::PixelRect r) {
  r = clip(r, frame);
  for (int y = r.top; y < r.bottom; ++y)
    std::copy_n(snapshot.row(y) + r.left, std::max(r.right - r.left, 0), frame.row(y) + r.left);
}

}  // namespace

fw::PixelRect draw_panel(fw::Pixels& frame, const fw::Pixels& snapshot, fw::PixelRect previous, int px,
                         int py, const DropperSizes& z, const TextPainter& text) {
  copy_back(frame, snapshot, previous);
  PanelPlace p = place_panel(px, py, frame.width, frame.height, z);
  fill(frame, p.panel, dropper_panel_colour);

  // Each magnified pixel is a cell of the same colour; what lies outside the picture shows as
  // the panel's own grey.
  fw::PixelRect square = clip({p.x, p.y, p.x + z.magnifier, p.y + z.magnifier}, frame);
  for (int y = square.top; y < square.bottom; ++y) {
    std::uint32_t* row = frame.row(y);
    // The rows of one cell are alike: the first is worked out, the others copy it.
    if (y > square.top && (y - p.y) / z.cell == (y - 1 - p.y) / z.cell) {
      std::copy_n(frame.row(y - 1) + square.left, square.right - square.left, row + square.left);
      continue;
    }
    for (int x = square.left; x < square.right;) {
      SourcePixel s = magnifier_source(px, py, x - p.x, y - p.y, z.cell);
      int cell_end = std::min(square.right, p.x + ((x - p.x) / z.cell + 1) * z.cell);
      bool inside = s.x >= 0 && s.y >= 0 && s.x < snapshot.width && s.y < snapshot.height;
      std::fill(row + x, row + cell_end, inside ? snapshot.at(s.x, s.y) & 0xFFFFFF : dropper_panel_colour);
      x = cell_end;
    }
  }
  const int c = magnifier_cells / 2 * z.cell;
  outline(frame, {p.x + c - 1, p.y + c - 1, p.x + c + z.cell + 1, p.y + c + z.cell + 1}, dropper_white);
  outline(frame, {p.x + c, p.y + c, p.x + c + z.cell, p.y + c + z.cell}, dropper_panel_colour);

  std::uint32_t colour = colour_under(snapshot, px, py);
  fill(frame, p.swatch, colour);
  outline(frame, p.swatch, dropper_white);
  if (text) text(frame, colour_label(colour), p.label_x, p.label_y, z.text_height, dropper_white, clip(p.panel, frame));
  return clip(p.panel, frame);
}

// ---- the interaction ---------------------------------------------------------------------------

namespace {

// What ends or steers the pick, waiting for the dropper's thread, with the pointer where the
// last move left it.
struct Reported {
  fw::CoverInput input;
  int px = 0, py = 0;
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Reported> inputs;

  void push(const Reported& in) {
    // Told under the lock: once the taker has it, the pusher touches the inbox no more.
    std::lock_guard lock(mu);
    inputs.push_back(in);
    cv.notify_one();
  }
  Reported take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !inputs.empty(); });
    Reported in = inputs.front();
    inputs.pop_front();
    return in;
  }
};

enum class Step { go_on, pick, cancel };

Step step_of(const fw::CoverInput& in, const DropperScreen& screen) {
  using Kind = fw::CoverInput::Kind;
  using Key = fw::CoverInput::Key;
  switch (in.kind) {
    case Kind::primary: return Step::pick;
    case Kind::secondary:
    case Kind::lost: return Step::cancel;
    case Kind::key: break;
  }
  switch (in.key) {
    case Key::enter:
    case Key::space: return Step::pick;
    case Key::escape: return Step::cancel;
    // The pointer moves one physical pixel; its move redraws.
    case Key::left: screen.move_pointer(-1, 0); break;
    case Key::up: screen.move_pointer(0, -1); break;
    case Key::right: screen.move_pointer(1, 0); break;
    case Key::down: screen.move_pointer(0, 1); break;
    case Key::other: break;
  }
  return Step::go_on;
}

}  // namespace

std::optional<std::uint32_t> run_dropper(DropperScreen screen) {
  std::optional<fw::ScreenPicture> picture = screen.capture ? screen.capture() : std::nullopt;
  if (!picture || picture->pixels.width < 1 || picture->pixels.height < 1) return std::nullopt;
  const fw::Pixels& snapshot = picture->pixels;
  const DropperSizes sizes = dropper_sizes(picture->dpi);
  fw::Pixels frame = snapshot;

  // Moves are drawn where they arrive, on the cover's thread, which alone touches the frame, the
  // pointer and the panel until the cover has closed; the rest comes here with the pointer.
  int px = picture->pointer_x, py = picture->pointer_y;
  fw::PixelRect panel;
  auto moved = [&](int x, int y) -> std::vector<fw::PixelRect> {
    px = x;
    py = y;
    fw::PixelRect old = panel;
    panel = draw_panel(frame, snapshot, old, px, py, sizes, screen.text);
    // The two rectangles rather than the one that holds both: far apart, that one is most of
    // the screen.
    return {old, panel};
  };
  Inbox inbox;
  auto input = [&](const fw::CoverInput& in) { inbox.push({in, px, py}); };
  if (!screen.open(*picture, frame, moved, input)) return std::nullopt;

  Step end = Step::go_on;
  Reported last;
  while (end == Step::go_on) {
    last = inbox.take();
    end = step_of(last.input, screen);
  }
  screen.close();
  if (end == Step::pick) return colour_under(snapshot, last.px, last.py);
  return std::nullopt;
}

DropperScreen real_dropper_screen() {
  auto cover = std::make_shared<std::shared_ptr<fw::Cover>>();
  auto pen = std::make_shared<std::shared_ptr<fw::TextPen>>();
  DropperScreen s;
  s.capture = [] { return fw::capture_screen(); };
  s.open = [cover](const fw::ScreenPicture& picture, fw::Pixels& frame, fw::CoverMove moved,
                   std::function<void(const fw::CoverInput&)> input) {
    *cover = fw::open_cover(picture, frame, dropper_title, std::move(moved), std::move(input));
    return *cover != nullptr;
  };
  s.close = [cover, pen] {
    fw::close_cover(*cover);
    cover->reset();
    pen->reset();
  };
  s.move_pointer = [](int dx, int dy) { fw::move_pointer(dx, dy); };
  // The label's face and layout are made for the first label and kept for the rest of the pick.
  s.text = [pen](fw::Pixels& p, const std::string& text, int x, int y, int height, std::uint32_t rgb,
                 fw::PixelRect clip) {
    if (!*pen) *pen = fw::make_text_pen(p, height);
    fw::draw_text(**pen, text, x, y, rgb, clip);
  };
  return s;
}

namespace {
// The dropper has a thread of its own, waited for here; a thread that cannot start is fatal.
std::optional<std::uint32_t> run_on_own_thread(DropperScreen screen) noexcept {
  std::optional<std::uint32_t> picked;
  std::thread t([&] {
    platform::use_fault_stack_on_this_thread();
    picked = run_dropper(std::move(screen));
  });
  t.join();
  return picked;
}
}  // namespace

fw::Reply cmd_pick_colour(fw::Call& call, DropperState& state) {
  if (state.open.exchange(true)) return fw::Reply::null();
  // Lets the next pick open when the last holder lets go, however the job ends.
  std::shared_ptr<void> closing(nullptr, [&open = state.open](void*) { open.store(false); });
  DropperScreen screen = state.screen();
  return reply_from_blocking(call, [screen = std::move(screen), closing]() mutable {
    std::optional<std::uint32_t> picked = run_on_own_thread(std::move(screen));
    closing.reset();
    return picked ? fw::Reply::json(colour_answer(*picked)) : fw::Reply::null();
  });
}

}  // namespace vorn
