// The colour dropper's label pen: made once for a picture, it writes every label as a pen made
// for that label alone would, and nothing outside the label's clip.
#include <gtest/gtest.h>

#include "framework/app.h"

namespace fw {
namespace {

constexpr std::uint32_t ground = 0x202020, white = 0xFFFFFF;

Pixels blank(int w, int h) {
  Pixels p{w, h, {}};
  p.words.assign(static_cast<std::size_t>(w) * h, ground);
  return p;
}

int count_not_ground(const Pixels& p, PixelRect r) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += p.at(x, y) != ground;
  return n;
}

struct Label {
  const char* text;
  int x, y;
  PixelRect clip;
};

TEST(TextPen, EveryLabelAsIfItsPenWereNew) {
  const Label labels[] = {
      {"#FF0000", 10, 10, {0, 0, 150, 60}},
      {"#00ABCD", 160, 40, {150, 30, 300, 100}},
      {"#FF0000", 10, 10, {0, 0, 150, 60}},  // again where it was: nothing piles up
      {"#123456", 40, 70, {0, 60, 150, 100}},
  };
  Pixels kept = blank(300, 100), fresh = blank(300, 100);
  auto pen = make_text_pen(kept, 15);
  for (const Label& l : labels) {
    draw_text(*pen, l.text, l.x, l.y, white, l.clip);
    draw_text(*make_text_pen(fresh, 15), l.text, l.x, l.y, white, l.clip);
    ASSERT_GT(count_not_ground(kept, l.clip), 20) << l.text;
    ASSERT_TRUE(kept.words == fresh.words) << "after " << l.text;
  }
}

TEST(TextPen, NothingOutsideTheClip) {
  Pixels p = blank(200, 60);
  auto pen = make_text_pen(p, 30);
  // A label cut through its middle, then one wholly outside its clip.
  draw_text(*pen, "#FFFFFF", 10, 10, white, {0, 0, 60, 60});
  draw_text(*pen, "#FFFFFF", 120, 10, white, {0, 0, 60, 60});
  EXPECT_GT(count_not_ground(p, {0, 0, 60, 60}), 20);
  EXPECT_EQ(count_not_ground(p, {60, 0, 200, 60}), 0);
}

}  // namespace
}  // namespace fw
