#pragma once
// pick_colour: the user picks a colour anywhere on the screens. A frozen picture of every screen
// covers them; a panel with a magnifier, a swatch and the colour's code follows the pointer; a
// click or Enter answers the colour under the pointer, Escape or a right click answers nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/channel.h"

namespace vorn {

inline constexpr const char* dropper_title = "Pick a colour";
inline constexpr std::uint32_t dropper_panel_colour = 0x202020;
inline constexpr std::uint32_t dropper_white = 0xFFFFFF;
inline constexpr int magnifier_cells = 11;  // a side of the magnifier, in screen pixels

// The panel's sizes in physical pixels for the screens' dpi.
struct DropperSizes {
  int cell = 10;          // m: one magnified pixel
  int swatch_row = 26;    // o: the row under the magnifier with the swatch and the label
  int offset = 22;        // r: from the pointer to the magnifier
  int magnifier = 110;    // M = 11 m
  int text_height = 15;   // the label's pixel height
  int text_room = 15;     // what the row leaves for the label, to centre it
};
DropperSizes dropper_sizes(double dpi);

// Where the panel goes for a pointer at (px, py) on a picture of width × height: right of and
// below the pointer, or left of it near the right edge and above it near the bottom.
struct PanelPlace {
  int x = 0, y = 0;       // the magnifier's top left
  fw::PixelRect panel;    // everything drawn
  fw::PixelRect swatch;
  int label_x = 0, label_y = 0;
};
PanelPlace place_panel(int px, int py, int width, int height, const DropperSizes& sizes);

// The picture's pixel that the magnifier shows at (dx, dy) of its square: 11 × 11 pixels around
// the pointer, each a cell × cell square.
struct SourcePixel {
  int x, y;
};
SourcePixel magnifier_source(int px, int py, int dx, int dy, int cell);

// The colour under the pointer (0xRRGGBB); the pointer is held inside the picture.
std::uint32_t colour_under(const fw::Pixels& picture, int px, int py);
// "#" and six upper-case hexadecimal digits: the panel's label.
std::string colour_label(std::uint32_t rgb);
// "#" and six lower-case hexadecimal digits: the answer.
std::string colour_answer(std::uint32_t rgb);

// Draws the panel for the pointer onto `frame` over `snapshot`, after putting back what the
// previous panel covered; answers the panel's rectangle. The label goes through `text`.
using TextPainter = std::function<void(fw::Pixels&, const std::string& text, int x, int y, int height,
                                       std::uint32_t rgb, fw::PixelRect clip)>;
fw::PixelRect draw_panel(fw::Pixels& frame, const fw::Pixels& snapshot, fw::PixelRect previous, int px,
                         int py, const DropperSizes& sizes, const TextPainter& text);

// What the dropper needs of the screen: the framework's, or a test's fake.
struct DropperScreen {
  std::function<std::optional<fw::ScreenPicture>()> capture;
  // Covers the screens with `frame`; false when it cannot. Pointer moves go to `moved`, which
  // draws them, and the rest to `input`: one at a time, in order, on one thread, and none once
  // `close` has returned. The first `moved` is the picture's own pointer.
  std::function<bool(const fw::ScreenPicture&, fw::Pixels& frame, fw::CoverMove moved,
                     std::function<void(const fw::CoverInput&)> input)>
      open;
  std::function<void()> close;
  std::function<void(int dx, int dy)> move_pointer;
  TextPainter text;
};
DropperScreen real_dropper_screen();

// The whole interaction on the calling thread: the colour picked, or nothing.
std::optional<std::uint32_t> run_dropper(DropperScreen screen);

struct DropperState {
  std::function<DropperScreen()> screen = real_dropper_screen;
  // One cover at a time: each holds a picture of every screen, and the screens' pointer can be
  // held by only one. A call while one is open answers null at once.
  std::atomic<bool> open{false};
};

fw::Reply cmd_pick_colour(fw::Call& call, DropperState& state);

}  // namespace vorn
