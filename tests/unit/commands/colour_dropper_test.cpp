// The colour dropper: the panel's sizes and place, what it draws, and the interaction driven by a
// fake screen.
#include "commands/colour_dropper.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "unit/support.h"

namespace vorn {
namespace {

using Kind = fw::CoverInput::Kind;
using Key = fw::CoverInput::Key;

TEST(DropperSizes, FollowTheScreensDpi) {
  struct Case {
    double dpi;
    int cell, row, offset, magnifier, text;
  } cases[] = {
      {96, 10, 26, 22, 110, 15},
      {72, 10, 26, 22, 110, 15},   // never smaller than at 96 dpi
      {120, 13, 33, 28, 143, 18},  // 1.25: halves go up
      {144, 15, 39, 33, 165, 22},  // 1.5
      {192, 20, 52, 44, 220, 30},
  };
  for (const Case& c : cases) {
    DropperSizes z = dropper_sizes(c.dpi);
    EXPECT_EQ(z.cell, c.cell) << c.dpi;
    EXPECT_EQ(z.swatch_row, c.row) << c.dpi;
    EXPECT_EQ(z.offset, c.offset) << c.dpi;
    EXPECT_EQ(z.magnifier, c.magnifier) << c.dpi;
    EXPECT_EQ(z.text_height, c.text) << c.dpi;
  }
}

TEST(PanelPlace, RightAndBelowUnlessAnEdgeIsNear) {
  const DropperSizes z = dropper_sizes(96);  // r 22, M 110, o 26: needs 136 to the right, 162 below
  const int w = 1920, h = 1080;
  struct Case {
    const char* what;
    int px, py, x, y;
  } cases[] = {
      {"middle", 500, 400, 522, 422},
      {"just fits on the right", w - 136, 400, w - 114, 422},
      {"one pixel too near the right", w - 135, 400, w - 135 - 132, 422},
      {"just fits below", 500, h - 162, 522, h - 140},
      {"one pixel too near the bottom", 500, h - 161, 522, h - 161 - 158},
      {"bottom right corner", w - 1, h - 1, w - 1 - 132, h - 1 - 158},
      {"top left corner", 0, 0, 22, 22},
  };
  for (const Case& c : cases) {
    PanelPlace p = place_panel(c.px, c.py, w, h, z);
    EXPECT_EQ(p.x, c.x) << c.what;
    EXPECT_EQ(p.y, c.y) << c.what;
    EXPECT_EQ(p.panel.left, c.x - 2) << c.what;
    EXPECT_EQ(p.panel.top, c.y - 2) << c.what;
    EXPECT_EQ(p.panel.right, c.x + 112) << c.what;
    EXPECT_EQ(p.panel.bottom, c.y + 138) << c.what;
  }
  PanelPlace p = place_panel(500, 400, w, h, z);
  EXPECT_EQ(p.swatch.left, 526);
  EXPECT_EQ(p.swatch.top, 422 + 115);
  EXPECT_EQ(p.swatch.right, 522 + 20);
  EXPECT_EQ(p.swatch.bottom, 422 + 131);
  EXPECT_EQ(p.label_x, 522 + 28);
  EXPECT_EQ(p.label_y, 422 + 110 + 5);
}

TEST(Magnifier, EachPixelBecomesACellAroundThePointer) {
  struct Case {
    int dx, dy, cell, x, y;
  } cases[] = {
      {0, 0, 10, 95, 195},      // top left cell: five pixels up and left
      {9, 9, 10, 95, 195},      // still the first cell
      {10, 0, 10, 96, 195},
      {55, 55, 10, 100, 200},   // the centre cell is the pointer's pixel
      {109, 109, 10, 105, 205}, // the last one
      {164, 0, 15, 105, 195},   // at 1.5: cells of 15
  };
  for (const Case& c : cases) {
    SourcePixel s = magnifier_source(100, 200, c.dx, c.dy, c.cell);
    EXPECT_EQ(s.x, c.x) << c.dx << "," << c.dy;
    EXPECT_EQ(s.y, c.y) << c.dx << "," << c.dy;
  }
}

TEST(ColourTexts, LabelUpperAnswerLower) {
  EXPECT_EQ(colour_label(0xFF0000), "#FF0000");
  EXPECT_EQ(colour_answer(0xFF0000), "#ff0000");
  EXPECT_EQ(colour_label(0x00000A), "#00000A");
  EXPECT_EQ(colour_answer(0xABCDEF), "#abcdef");
  EXPECT_EQ(colour_answer(0xFF123456), "#123456");  // the unused byte is no part of it
}

// A picture whose every pixel tells where it is.
fw::Pixels numbered(int w, int h) {
  fw::Pixels p{w, h, {}};
  p.words.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = 0xFF000000u | static_cast<std::uint32_t>(x << 12 | y);
  return p;
}

TEST(ColourUnder, IsHeldInsideThePicture) {
  fw::Pixels p = numbered(40, 30);
  EXPECT_EQ(colour_under(p, 7, 9), static_cast<std::uint32_t>(7 << 12 | 9));
  EXPECT_EQ(colour_under(p, -3, -8), 0u);
  EXPECT_EQ(colour_under(p, 40, 30), static_cast<std::uint32_t>(39 << 12 | 29));
  EXPECT_EQ(colour_under(p, 1000, 2), static_cast<std::uint32_t>(39 << 12 | 2));
}

struct Label {
  std::string text;
  int x, y, height;
  std::uint32_t rgb;
  fw::PixelRect clip;
};

TEST(DrawPanel, MagnifierFramesSwatchAndLabel) {
  const fw::Pixels snap = numbered(800, 600);
  fw::Pixels frame = snap;
  const DropperSizes z = dropper_sizes(96);
  std::vector<Label> labels;
  TextPainter text = [&](fw::Pixels&, const std::string& t, int x, int y, int h, std::uint32_t rgb, fw::PixelRect c) {
    labels.push_back({t, x, y, h, rgb, c});
  };
  fw::PixelRect drawn = draw_panel(frame, snap, {}, 100, 80, z, text);
  const int x = 122, y = 102;  // the magnifier's top left
  EXPECT_EQ(drawn.left, x - 2);
  EXPECT_EQ(drawn.bottom, y + 138);

  // Every magnifier pixel shows its source pixel, except the two frames of the centre cell.
  int framed = 0;
  for (int dy = 0; dy < 110; ++dy)
    for (int dx = 0; dx < 110; ++dx) {
      bool on_white = (dx == 49 || dx == 60 || dy == 49 || dy == 60) && dx >= 49 && dx <= 60 && dy >= 49 && dy <= 60;
      bool on_dark = (dx == 50 || dx == 59 || dy == 50 || dy == 59) && dx >= 50 && dx <= 59 && dy >= 50 && dy <= 59;
      std::uint32_t want = on_white  ? 0xFFFFFFu
                           : on_dark ? 0x202020u
                                     : static_cast<std::uint32_t>((95 + dx / 10) << 12 | (75 + dy / 10));
      if (on_white || on_dark) ++framed;
      ASSERT_EQ(frame.at(x + dx, y + dy), want) << dx << "," << dy;
    }
  EXPECT_EQ(framed, 12 * 4 - 4 + 10 * 4 - 4);
  // The panel's ground around the magnifier and in the row below it.
  EXPECT_EQ(frame.at(x - 2, y - 2), 0x202020u);
  EXPECT_EQ(frame.at(x + 111, y + 137), 0x202020u);
  EXPECT_EQ(frame.at(x + 50, y + 120), 0x202020u);
  // The swatch: the colour under the pointer, framed in white.
  const std::uint32_t under = 100 << 12 | 80;
  EXPECT_EQ(frame.at(x + 4, y + 115), 0xFFFFFFu);
  EXPECT_EQ(frame.at(x + 19, y + 130), 0xFFFFFFu);
  EXPECT_EQ(frame.at(x + 5, y + 116), under);
  EXPECT_EQ(frame.at(x + 18, y + 129), under);
  // Outside the panel the picture is untouched.
  EXPECT_EQ(frame.at(x - 3, y), snap.at(x - 3, y));
  EXPECT_EQ(frame.at(x + 112, y + 138), snap.at(x + 112, y + 138));

  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].text, colour_label(under));
  EXPECT_EQ(labels[0].x, x + 28);
  EXPECT_EQ(labels[0].y, y + 115);
  EXPECT_EQ(labels[0].height, 15);
  EXPECT_EQ(labels[0].rgb, 0xFFFFFFu);
  EXPECT_EQ(labels[0].clip.right, x + 112);

  // The next panel puts back what this one covered.
  draw_panel(frame, snap, drawn, 500, 300, z, text);
  for (int py = drawn.top; py < drawn.bottom; ++py)
    for (int px = drawn.left; px < drawn.right; ++px) ASSERT_EQ(frame.at(px, py), snap.at(px, py));
}

TEST(DrawPanel, AtTheCornerShowsNothingOutsideThePicture) {
  const fw::Pixels snap = numbered(300, 200);
  fw::Pixels frame = snap;
  draw_panel(frame, snap, {}, 0, 0, dropper_sizes(96), {});
  // Cells left of and above the picture are the panel's grey; the pointer's own cell is (0, 0).
  EXPECT_EQ(frame.at(22, 22), 0x202020u);
  EXPECT_EQ(frame.at(22 + 45, 22 + 45), 0x202020u);
  EXPECT_EQ(frame.at(22 + 55, 22 + 55), 0u);
  EXPECT_EQ(frame.at(22 + 65, 22 + 55), static_cast<std::uint32_t>(1 << 12));
}

// The panel drawn the plain way, one pixel at a time: what the quicker drawing must match.
fw::PixelRect draw_panel_plainly(fw::Pixels& frame, const fw::Pixels& snap, fw::PixelRect previous, int px, int py,
                                 const DropperSizes& z, const TextPainter& text) {
  auto put = [&](int x, int y, std::uint32_t c) {
    if (x >= 0 && y >= 0 && x < frame.width && y < frame.height) frame.at(x, y) = c;
  };
  auto fill = [&](fw::PixelRect r, std::uint32_t c) {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) put(x, y, c);
  };
  auto outline = [&](fw::PixelRect r, std::uint32_t c) {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x)
        if (x == r.left || x == r.right - 1 || y == r.top || y == r.bottom - 1) put(x, y, c);
  };
  for (int y = previous.top; y < previous.bottom; ++y)
    for (int x = previous.left; x < previous.right; ++x) put(x, y, snap.at(x, y));
  PanelPlace p = place_panel(px, py, frame.width, frame.height, z);
  fill(p.panel, dropper_panel_colour);
  for (int dy = 0; dy < z.magnifier; ++dy)
    for (int dx = 0; dx < z.magnifier; ++dx) {
      SourcePixel s = magnifier_source(px, py, dx, dy, z.cell);
      bool inside = s.x >= 0 && s.y >= 0 && s.x < snap.width && s.y < snap.height;
      put(p.x + dx, p.y + dy, inside ? snap.at(s.x, s.y) & 0xFFFFFF : dropper_panel_colour);
    }
  const int c = magnifier_cells / 2 * z.cell;
  outline({p.x + c - 1, p.y + c - 1, p.x + c + z.cell + 1, p.y + c + z.cell + 1}, dropper_white);
  outline({p.x + c, p.y + c, p.x + c + z.cell, p.y + c + z.cell}, dropper_panel_colour);
  std::uint32_t colour = colour_under(snap, px, py);
  fill(p.swatch, colour);
  outline(p.swatch, dropper_white);
  fw::PixelRect shown{std::max(p.panel.left, 0), std::max(p.panel.top, 0), std::min(p.panel.right, frame.width),
                      std::min(p.panel.bottom, frame.height)};
  text(frame, colour_label(colour), p.label_x, p.label_y, z.text_height, dropper_white, shown);
  return shown;
}

// The whole picture, pixel for pixel, is what the plain drawing gives: at every edge and corner,
// at every dpi's cell size, on pictures smaller than the panel, and from one move to the next.
TEST(DrawPanel, EveryPixelAsThePlainDrawingGives) {
  // The label as a block that tells its text, height and clip apart.
  TextPainter text = [](fw::Pixels& f, const std::string& t, int x, int y, int h, std::uint32_t rgb, fw::PixelRect c) {
    for (int dy = 0; dy < h; ++dy)
      for (int dx = 0; dx < static_cast<int>(t.size()) * 3; ++dx)
        if (x + dx >= c.left && x + dx < c.right && y + dy >= c.top && y + dy < c.bottom)
          f.at(x + dx, y + dy) = rgb ^ static_cast<std::uint8_t>(t[static_cast<std::size_t>(dx / 3)]);
  };
  struct Size {
    int w, h;
  };
  for (double dpi : {96.0, 120.0, 144.0, 168.0, 192.0}) {
    const DropperSizes z = dropper_sizes(dpi);
    for (Size size : {Size{640, 400}, Size{150, 90}, Size{37, 23}}) {
      const fw::Pixels snap = numbered(size.w, size.h);
      fw::Pixels quick = snap, plain = snap;
      fw::PixelRect q_panel, p_panel;
      const int w = size.w, h = size.h;
      const std::pair<int, int> moves[] = {
          {w / 2, h / 2}, {0, 0},     {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {3, h / 2}, {w / 2, 2},
          {w - 4, h / 3}, {w / 3, h - 3}, {-6, -9},  {w + 7, h + 2}, {w / 2 + 1, h / 2 + 1}, {w / 2, h / 2}};
      for (auto [x, y] : moves) {
        q_panel = draw_panel(quick, snap, q_panel, x, y, z, text);
        p_panel = draw_panel_plainly(plain, snap, p_panel, x, y, z, text);
        ASSERT_TRUE(quick.words == plain.words) << "dpi " << dpi << ", " << w << "x" << h << ", at " << x << "," << y;
        ASSERT_EQ(q_panel.left, p_panel.left);
        ASSERT_EQ(q_panel.bottom, p_panel.bottom);
      }
    }
  }
}

// ---- the interaction ---------------------------------------------------------------------------

// What the fake cover reports: a pointer move, or another input.
struct Event {
  bool move = false;
  int x = 0, y = 0;
  fw::CoverInput input;
};

struct FakeScreen {
  fw::Pixels picture = numbered(200, 100);
  bool can_capture = true, can_open = true;
  int pointer_x = 20, pointer_y = 30;
  std::vector<Event> script;  // all given as soon as the cover is open
  std::vector<std::vector<fw::PixelRect>> shown;
  std::vector<std::pair<int, int>> moves;
  int opened = 0, closed = 0;

  DropperScreen screen() {
    DropperScreen s;
    s.capture = [this]() -> std::optional<fw::ScreenPicture> {
      if (!can_capture) return std::nullopt;
      fw::ScreenPicture p;
      p.pixels = picture;
      p.pointer_x = pointer_x;
      p.pointer_y = pointer_y;
      return p;
    };
    s.open = [this](const fw::ScreenPicture& p, fw::Pixels&, fw::CoverMove moved,
                    std::function<void(const fw::CoverInput&)> input) {
      if (!can_open) return false;
      ++opened;
      shown.push_back(moved(p.pointer_x, p.pointer_y));
      for (const Event& e : script) {
        if (e.move) shown.push_back(moved(e.x, e.y));
        else input(e.input);
      }
      return true;
    };
    s.close = [this] { ++closed; };
    s.move_pointer = [this](int dx, int dy) { moves.emplace_back(dx, dy); };
    return s;
  }
};

Event moved(int x, int y) { return {true, x, y, {}}; }
Event key(Key k) { return {false, 0, 0, {Kind::key, k}}; }
Event of(Kind k) { return {false, 0, 0, {k}}; }

std::uint32_t at(int x, int y) { return static_cast<std::uint32_t>(x << 12 | y); }

TEST(RunDropper, AnswersWhatEndsThePick) {
  struct Case {
    const char* what;
    std::vector<Event> inputs;
    std::optional<std::uint32_t> picked;
  } cases[] = {
      {"a click where the pointer went", {moved(150, 60), of(Kind::primary)}, at(150, 60)},
      {"Enter where the pointer was", {key(Key::enter)}, at(20, 30)},
      {"Space", {moved(7, 8), key(Key::space)}, at(7, 8)},
      {"other keys are ignored", {key(Key::other), moved(1, 2), key(Key::other), of(Kind::primary)}, at(1, 2)},
      {"Escape", {moved(150, 60), key(Key::escape)}, std::nullopt},
      {"a right click", {moved(150, 60), of(Kind::secondary)}, std::nullopt},
      {"the grab was lost", {moved(150, 60), of(Kind::lost)}, std::nullopt},
      {"a click past the edge takes the edge", {moved(250, -4), of(Kind::primary)}, at(199, 0)},
      {"moves after the click change nothing", {moved(150, 60), of(Kind::primary), moved(5, 5)}, at(150, 60)},
  };
  for (const Case& c : cases) {
    FakeScreen fake;
    fake.script = c.inputs;
    EXPECT_EQ(run_dropper(fake.screen()), c.picked) << c.what;
    EXPECT_EQ(fake.opened, 1) << c.what;
    EXPECT_EQ(fake.closed, 1) << c.what;
  }
}

TEST(RunDropper, ArrowKeysMoveThePointerOnePixel) {
  FakeScreen fake;
  // Each arrow asks the system to move the pointer; the move it causes comes back as input.
  fake.script = {key(Key::right), moved(21, 30), key(Key::down), moved(21, 31), key(Key::left), moved(20, 31),
                 key(Key::up),    moved(20, 30), key(Key::up),   moved(20, 29), key(Key::enter)};
  EXPECT_EQ(run_dropper(fake.screen()), at(20, 29));
  std::vector<std::pair<int, int>> want{{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0, -1}};
  EXPECT_EQ(fake.moves, want);
}

TEST(RunDropper, EachRepaintShowsTheOldPanelAndTheNew) {
  FakeScreen fake;
  fake.picture = numbered(1000, 800);
  fake.script = {moved(600, 500), key(Key::escape)};
  run_dropper(fake.screen());
  ASSERT_EQ(fake.shown.size(), 2u);
  auto rect = [](int l, int t, int r, int b) { return std::vector<int>{l, t, r, b}; };
  auto of = [](const fw::PixelRect& r) { return std::vector<int>{r.left, r.top, r.right, r.bottom}; };
  const auto first = rect(20 + 20, 30 + 20, 20 + 22 + 112, 30 + 22 + 138);
  ASSERT_EQ(fake.shown[0].size(), 2u);
  EXPECT_TRUE(fake.shown[0][0].empty());  // nothing was drawn before
  EXPECT_EQ(of(fake.shown[0][1]), first);
  ASSERT_EQ(fake.shown[1].size(), 2u);
  EXPECT_EQ(of(fake.shown[1][0]), first);
  EXPECT_EQ(of(fake.shown[1][1]), rect(600 + 20, 500 + 20, 600 + 22 + 112, 500 + 22 + 138));
}

TEST(RunDropper, NothingWithoutAPictureOrACover) {
  FakeScreen no_picture;
  no_picture.can_capture = false;
  EXPECT_EQ(run_dropper(no_picture.screen()), std::nullopt);
  EXPECT_EQ(no_picture.opened, 0);

  FakeScreen empty;
  empty.picture = fw::Pixels{0, 0, {}};
  EXPECT_EQ(run_dropper(empty.screen()), std::nullopt);
  EXPECT_EQ(empty.opened, 0);

  FakeScreen no_cover;
  no_cover.can_open = false;
  EXPECT_EQ(run_dropper(no_cover.screen()), std::nullopt);
  EXPECT_EQ(no_cover.closed, 0);
}

// The command answers from a thread of its own; moves and input come from yet another thread, as
// the main loop gives them.
TEST(PickColour, AnswersTheColourInLowerCaseOrNull) {
  for (bool pick : {true, false}) {
    auto fake = std::make_shared<FakeScreen>();
    fake->picture.at(150, 60) = 0xFFAB12CD;
    HostState st;
    st.dropper.screen = [fake, pick] {
      DropperScreen s = fake->screen();
      s.open = [pick](const fw::ScreenPicture& p, fw::Pixels&, fw::CoverMove moved,
                      std::function<void(const fw::CoverInput&)> in) {
        std::thread([in, moved, pick, x = p.pointer_x, y = p.pointer_y] {
          moved(x, y);
          moved(150, 60);
          in(pick ? of(Kind::primary).input : key(Key::escape).input);
        }).detach();
        return true;
      };
      return s;
    };
    fw::Reply r = testing_support::run("pick_colour", fw::Json::object(), st);
    EXPECT_EQ(testing_support::answer_text(r), pick ? "\"#ab12cd\"" : "null");
  }
}

// A second pick while one is open answers null at once; the first goes on.
TEST(PickColour, OneCoverAtATime) {
  HostState st;
  std::mutex mu;
  std::condition_variable cv;
  fw::CoverMove first_moved;
  std::function<void(const fw::CoverInput&)> first_input;
  int opened = 0;
  st.dropper.screen = [&] {
    auto fake = std::make_shared<FakeScreen>();
    DropperScreen s = fake->screen();
    s.capture = [fake, capture = s.capture] { return capture(); };  // the fake lives as long as its screen
    s.open = [&](const fw::ScreenPicture& p, fw::Pixels&, fw::CoverMove moved,
                 std::function<void(const fw::CoverInput&)> in) {
      moved(p.pointer_x, p.pointer_y);
      std::lock_guard lock(mu);
      if (++opened == 1) {
        first_moved = std::move(moved);
        first_input = std::move(in);
      } else {
        in(key(Key::enter).input);
      }
      cv.notify_all();
      return true;
    };
    s.close = [] {};
    return s;
  };
  auto sink = std::make_shared<testing_support::Replies>();
  fw::Call first = testing_support::make_call("pick_colour", fw::Json::object(), sink);
  run_command(*find_command("pick_colour"), first, st);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return opened == 1; }));
  }
  EXPECT_EQ(testing_support::answer_text(testing_support::run("pick_colour", fw::Json::object(), st)), "null");
  EXPECT_EQ(opened, 1);
  first_moved(3, 4);
  first_input(of(Kind::primary).input);
  ASSERT_TRUE(sink->wait(1, 30));
  EXPECT_EQ(testing_support::answer_text(sink->got[0]), "\"#003004\"");
  // Once it is closed, the next pick opens its own.
  EXPECT_EQ(testing_support::answer_text(testing_support::run("pick_colour", fw::Json::object(), st)), "\"#01401e\"");
  EXPECT_EQ(opened, 2);
}

}  // namespace
}  // namespace vorn
