// The host's maximise button over the page: its pixels against reference pictures, the look's
// two forms, its place, and the command and pointer driven through a fake window system.
#include "host/caption_overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "unit/support.h"

namespace vorn {
namespace {

using fw::Json;
using testing_support::answer_text;
using testing_support::run;

const Json light_look = {{"ground", {233, 233, 233, 1}}, {"ink", {27, 27, 27, 1}},
                         {"hover", {128, 128, 128, 0.25}}, {"hover_ink", {0, 0, 0, 1}},
                         {"press", {128, 128, 128, 0.4}},   {"max", false},
                         {"glyph", 10},                     {"stroke", 1.1}};

ButtonLook look_of(Json j) { return read_look(j, "look", "caption_max"); }

// A PAM picture (RGBA) as premultiplied BGRA bytes.
std::vector<std::uint8_t> reference(const std::string& name, int* width, int* height) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/unit/host/caption_button/" + name, std::ios::binary);
  std::string word;
  *width = *height = 0;
  while (in >> word && word != "ENDHDR") {
    if (word == "WIDTH") in >> *width;
    if (word == "HEIGHT") in >> *height;
  }
  in.get();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*width) * *height * 4);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  for (std::size_t i = 0; i < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
  return bytes;
}

TEST(CaptionButton, PixelsMatchTheReferencePictures) {
  Json dark = {{"ground", {32, 32, 32, 0.5}}, {"ink", {255, 255, 255, 0.9}}, {"hover", {255, 255, 255, 0.125}},
               {"hover_ink", {255, 255, 255, 1}}, {"press", {255, 255, 255, 0.2}}, {"max", false},
               {"glyph", 10}, {"stroke", 1.1}};
  struct Case {
    const char* picture;
    Json look;
    bool max;
    double scale;
    bool hover, pressed;
  } cases[] = {
      {"scale1-rest.pam", light_look, false, 1, false, false},
      {"scale1.25-hover.pam", light_look, false, 1.25, true, false},  // a 13-pixel square, 1-pixel lines
      {"scale1.5-pressed-restore.pam", light_look, true, 1.5, true, true},  // 15 pixels, 2-pixel lines
      {"scale2-restore.pam", light_look, true, 2, false, false},
      {"scale2-hover-translucent.pam", dark, false, 2, true, false},
  };
  for (const Case& c : cases) {
    Json j = c.look;
    j["max"] = c.max;
    ButtonPlace place = button_place(std::array<double, 4>{0, 0, 30, 20}, c.scale);
    int w = 0, h = 0;
    auto want = reference(c.picture, &w, &h);
    ASSERT_EQ(place.width, w) << c.picture;
    ASSERT_EQ(place.height, h) << c.picture;
    auto got = paint_caption_button(look_of(j), place.width, place.height, c.scale, c.hover, c.pressed);
    ASSERT_EQ(got.size(), want.size()) << c.picture;
    for (std::size_t i = 0; i < got.size(); i += 4) {
      int x = static_cast<int>(i / 4) % w, y = static_cast<int>(i / 4) / w;
      ASSERT_TRUE(std::equal(got.begin() + i, got.begin() + i + 4, want.begin() + i))
          << c.picture << " at " << x << "," << y << ": " << int(got[i + 2]) << " " << int(got[i + 1]) << " "
          << int(got[i]) << " " << int(got[i + 3]);
    }
  }
}

TEST(CaptionButton, ATransparentGroundStillGivesEveryPixelSomeAlpha) {
  Json j = light_look;
  j["ground"] = {10, 20, 30, 0};
  j["ink"] = {0, 0, 0, 0};
  auto bytes = paint_caption_button(look_of(j), 12, 9, 1, false, false);
  ASSERT_EQ(bytes.size(), 12u * 9 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    EXPECT_EQ(bytes[i + 3], 1) << i;
    EXPECT_EQ(bytes[i], 0) << i;  // 30 × 1/255 rounds to 0
  }
  EXPECT_TRUE(paint_caption_button(look_of(j), 0, 9, 1, false, false).empty());
}

// Whatever sizes the page sends, the work stays that of the picture's pixels.
TEST(CaptionButton, HugeSizesCostNoMoreThanThePicture) {
  Json j = light_look;
  j["glyph"] = 1e300;
  j["stroke"] = 1e300;
  auto bytes = paint_caption_button(look_of(j), 46, 36, 1, false, false);
  const auto glyph = paint_caption_button(look_of(light_look), 46, 36, 1, false, false);
  // Every pixel lies on the outline's rows: all of them take the glyph's colour.
  const std::uint8_t ink[4] = {27, 27, 27, 255};
  for (std::size_t i = 0; i < bytes.size(); i += 4) ASSERT_TRUE(std::equal(ink, ink + 4, bytes.begin() + i)) << i;
  j["max"] = true;
  j["glyph"] = -1e300;
  EXPECT_EQ(paint_caption_button(look_of(j), 46, 36, 1e300, false, false).size(), glyph.size());
  EXPECT_TRUE(paint_caption_button(look_of(light_look), 4097, 4096, 1, false, false).empty());
}

TEST(CaptionButton, Compositing) {
  struct Case {
    ButtonColour a, b, want;
  } cases[] = {
      {{10, 20, 30, 1}, {200, 200, 200, 1}, {10, 20, 30, 1}},
      {{10, 20, 30, 0}, {200, 100, 50, 1}, {200, 100, 50, 1}},
      {{10, 20, 30, 0}, {200, 100, 50, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 0.5}, {200, 100, 50, 1}, {100, 50, 25, 1}},
      {{255, 255, 255, 0.5}, {0, 0, 0, 0.5}, {170, 170, 170, 0.75}},
  };
  for (const Case& c : cases) {
    ButtonColour got = over(c.a, c.b);
    EXPECT_NEAR(got.r, c.want.r, 1e-9);
    EXPECT_NEAR(got.g, c.want.g, 1e-9);
    EXPECT_NEAR(got.b, c.want.b, 1e-9);
    EXPECT_NEAR(got.a, c.want.a, 1e-9);
  }
}

TEST(CaptionButton, PlaceInDevicePixels) {
  using R = std::optional<std::array<double, 4>>;
  struct Case {
    R rect;
    double scale;
    ButtonPlace want;
  } cases[] = {
      {std::nullopt, 1, {false}},
      {R{{10, 0, 0, 36}}, 1, {false}},
      {R{{10, 0, 46, -1}}, 1, {false}},
      {R{{1000, 0, 46, 36}}, 1, {true, 1000, 0, 46, 36}},
      {R{{10.3, 0.5, 46, 36}}, 1.5, {true, 15, 1, 69, 54}},
      {R{{-0.5, 2.5, 0.2, 0.2}}, 1, {true, -1, 3, 0, 0}},  // halves away from zero
      {R{{1e12, -1e12, 46, 36}}, 1, {true, 2147483647, -2147483648, 46, 36}},
  };
  for (const Case& c : cases) {
    ButtonPlace got = button_place(c.rect, c.scale);
    EXPECT_EQ(got.active, c.want.active);
    EXPECT_EQ(got.left, c.want.left);
    EXPECT_EQ(got.top, c.want.top);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

TEST(CaptionLook, ObjectAndArrayFormsAreOne) {
  Json array = Json::array();
  for (const char* key : {"ground", "ink", "hover", "hover_ink", "press", "max", "glyph", "stroke"})
    array.push_back(light_look[key]);
  Json object = light_look;
  object["unknown"] = "ignored";
  ButtonLook a = look_of(object), b = look_of(array);
  auto same = [](const ButtonColour& x, const ButtonColour& y) { return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a; };
  EXPECT_TRUE(same(a.ground, b.ground) && same(a.ink, b.ink) && same(a.hover, b.hover) &&
              same(a.hover_ink, b.hover_ink) && same(a.press, b.press));
  EXPECT_EQ(a.glyph, 10);
  EXPECT_EQ(b.stroke, 1.1);
  EXPECT_EQ(a.hover.a, 0.25);
  EXPECT_FALSE(b.max);
}

TEST(CaptionMax, MalformedArgumentsAnswerTheReadersError) {
  auto without = [](const char* key) {
    Json j = light_look;
    j.erase(key);
    return j;
  };
  auto with = [](const char* key, Json v) {
    Json j = light_look;
    j[key] = std::move(v);
    return j;
  };
  const std::string look = "invalid args `look` for command `caption_max`: ";
  const std::string rect = "invalid args `rect` for command `caption_max`: ";
  struct Case {
    Json args, error;
  } cases[] = {
      {{{"rect", {1, 2, 3}}}, rect + "invalid length 3, expected an array of length 4"},
      {{{"rect", "0,0,46,36"}}, rect + "invalid type: string \"0,0,46,36\", expected an array of length 4"},
      {{{"rect", {1, 2, "3", 4}}}, rect + "invalid type: string \"3\", expected f64"},
      {{{"rect", nullptr}, {"look", without("stroke")}}, look + "missing field `stroke`"},
      {{{"look", Json::array({1, 2})}}, look + "invalid length 2, expected struct Look with 8 elements"},
      {{{"look", 7}}, look + "invalid type: integer `7`, expected struct Look"},
      {{{"look", with("ink", {1, 2, 3})}}, look + "invalid length 3, expected an array of length 4"},
      {{{"look", with("max", 1)}}, look + "invalid type: integer `1`, expected a boolean"},
      {{{"look", with("glyph", nullptr)}}, look + "invalid type: null, expected f64"},
  };
  for (const Case& c : cases) {
    HostState st;
    int calls = 0;
    st.captions.system.scale = [&](const std::string&) {
      ++calls;
      return std::optional<double>(1);
    };
    EXPECT_EQ(answer_text(run("caption_max", c.args, st)), "error: " + c.error.get<std::string>());
    EXPECT_EQ(calls, 0);
  }
}

// A window system that records what the host asks of it.
struct FakeWindows {
  std::optional<double> scale = 1.0;
  std::optional<std::string> make_error;
  int made = 0, toggles = 0;
  std::vector<std::optional<fw::DeviceRect>> placed;
  std::vector<std::vector<std::uint8_t>> painted;
  std::vector<std::string> logged;
  std::function<void(fw::ButtonInput)> input;

  void install(CaptionOverlays& o) {
    o.system.scale = [this](const std::string&) { return scale; };
    o.system.make = [this](const std::string& label, std::function<void(fw::ButtonInput)> in) {
      EXPECT_EQ(label, "main");
      if (make_error) return make_error;
      ++made;
      input = std::move(in);
      return std::optional<std::string>();
    };
    o.system.place = [this](const std::string&, std::optional<fw::DeviceRect> r) { placed.push_back(r); };
    o.system.paint = [this](const std::string&, std::vector<std::uint8_t> bytes, int w, int h) {
      EXPECT_EQ(bytes.size(), std::size_t(w) * h * 4);
      painted.push_back(std::move(bytes));
    };
    o.system.toggle_maximised = [this](const std::string&) { ++toggles; };
    o.system.log = [this](const std::string& line) { logged.push_back(line); };
  }
};

Json call_args(Json rect, Json look = nullptr) { return {{"rect", std::move(rect)}, {"look", std::move(look)}}; }

TEST(CaptionMax, OneButtonPerWindowShownHiddenAndShownAgain) {
  HostState st;
  FakeWindows fake;
  fake.scale = 2.0;
  fake.install(st.captions);

  EXPECT_EQ(answer_text(run("caption_max", call_args({100, 0, 46, 36}, light_look), st)), "null");
  ASSERT_EQ(fake.placed.size(), 1u);
  ASSERT_TRUE(fake.placed[0]);
  EXPECT_EQ(fake.placed[0]->left, 200);
  EXPECT_EQ(fake.placed[0]->width, 92);
  EXPECT_EQ(fake.placed[0]->height, 72);
  ASSERT_EQ(fake.painted.size(), 1u);
  EXPECT_EQ(fake.painted[0], paint_caption_button(look_of(light_look), 92, 72, 2, false, false));

  // Not shown: hidden, nothing painted.
  EXPECT_EQ(answer_text(run("caption_max", call_args({100, 0, 0, 36}), st)), "null");
  EXPECT_EQ(answer_text(run("caption_max", call_args(nullptr), st)), "null");
  ASSERT_EQ(fake.placed.size(), 3u);
  EXPECT_FALSE(fake.placed[1]);
  EXPECT_FALSE(fake.placed[2]);
  EXPECT_EQ(fake.painted.size(), 1u);

  // Shown again without a second button, in the look kept from before.
  fake.scale = 1.0;
  EXPECT_EQ(answer_text(run("caption_max", {{"rect", {50, 0, 46, 36}}}, st)), "null");
  EXPECT_EQ(fake.made, 1);
  ASSERT_EQ(fake.painted.size(), 2u);
  EXPECT_EQ(fake.painted[1], paint_caption_button(look_of(light_look), 46, 36, 1, false, false));
  EXPECT_TRUE(fake.logged.empty());
}

TEST(CaptionMax, AButtonLargerThanAnyScreenIsPlacedButNotPainted) {
  HostState st;
  FakeWindows fake;
  fake.install(st.captions);
  EXPECT_EQ(answer_text(run("caption_max", call_args({0, 0, 1e12, 1e12}, light_look), st)), "null");
  ASSERT_EQ(fake.placed.size(), 1u);
  ASSERT_TRUE(fake.placed[0]);
  EXPECT_EQ(fake.placed[0]->width, 2147483647);
  EXPECT_TRUE(fake.painted.empty());
  fake.input(fw::ButtonInput::over);
  EXPECT_TRUE(fake.painted.empty());
}

TEST(CaptionMax, FailuresAreAnsweredAndPrinted) {
  HostState st;
  FakeWindows fake;
  fake.install(st.captions);
  fake.scale = std::nullopt;
  EXPECT_EQ(answer_text(run("caption_max", call_args({0, 0, 46, 36}), st)), "error: window not found");
  fake.scale = 1.0;
  fake.make_error = "window not found";
  EXPECT_EQ(answer_text(run("caption_max", call_args({0, 0, 46, 36}), st)),
            "error: the web view's window was not found");
  EXPECT_EQ(fake.logged, (std::vector<std::string>{"snap: window not found", "snap: the web view's window was not found"}));
  EXPECT_TRUE(fake.placed.empty());
  // No entry was kept: a later call makes the button.
  fake.make_error.reset();
  EXPECT_EQ(answer_text(run("caption_max", call_args({0, 0, 46, 36}), st)), "null");
  EXPECT_EQ(fake.made, 1);
}

// A window whose scale cannot be told in a positive number is taken at one device pixel a page
// pixel: the button is placed and painted as at scale 1.
TEST(CaptionMax, AScaleThatIsNotAPositiveNumberCountsAsOne) {
  for (double scale : {0.0, -2.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(scale);
    HostState st;
    FakeWindows fake;
    fake.scale = scale;
    fake.install(st.captions);
    EXPECT_EQ(answer_text(run("caption_max", call_args({100, 4, 46, 36}, light_look), st)), "null");
    ASSERT_EQ(fake.placed.size(), 1u);
    ASSERT_TRUE(fake.placed[0]);
    EXPECT_EQ(fake.placed[0]->left, 100);
    EXPECT_EQ(fake.placed[0]->top, 4);
    EXPECT_EQ(fake.placed[0]->width, 46);
    EXPECT_EQ(fake.placed[0]->height, 36);
    ASSERT_EQ(fake.painted.size(), 1u);
    EXPECT_EQ(fake.painted[0], paint_caption_button(look_of(light_look), 46, 36, 1, false, false));
  }
}

// The pressed flag after a pointer event: released, pressed, or kept only while the pointer is
// over the button, so that a press held outside it counts for nothing.
TEST(CaptionPointer, APressKeptOutsideTheButtonIsLetGo) {
  struct Case {
    bool pressed, hover;
    PressMode mode;
    bool after;
  } cases[] = {
      {false, false, PressMode::release, false}, {true, true, PressMode::release, false},
      {false, false, PressMode::press, true},    {false, true, PressMode::press, true},
      {false, true, PressMode::keep, false},     {true, true, PressMode::keep, true},
      {true, false, PressMode::keep, false},     {false, false, PressMode::keep, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_pressed(c.pressed, c.hover, c.mode), c.after)
        << "pressed " << c.pressed << ", hover " << c.hover << ", mode " << int(c.mode);
}

TEST(CaptionPointer, OnlyAPressAndReleaseOnTheButtonToggles) {
  using In = fw::ButtonInput;
  struct Case {
    const char* what;
    std::vector<In> inputs;
    int toggles;
  } cases[] = {
      {"press and release on it", {In::over, In::pressed, In::released_over}, 1},
      {"released elsewhere", {In::over, In::pressed, In::away, In::released_away}, 0},
      {"left and came back before the release", {In::over, In::pressed, In::away, In::over, In::released_over}, 0},
      {"a release without a press", {In::over, In::released_over}, 0},
      {"a double click toggles on each release",
       {In::over, In::pressed, In::released_over, In::pressed, In::released_over}, 2},
      {"moves while held keep it pressed", {In::pressed, In::over, In::over, In::released_over}, 1},
  };
  for (const Case& c : cases) {
    HostState st;
    FakeWindows fake;
    fake.install(st.captions);
    ASSERT_EQ(answer_text(run("caption_max", call_args({0, 0, 46, 36}, light_look), st)), "null");
    for (In in : c.inputs) fake.input(in);
    EXPECT_EQ(fake.toggles, c.toggles) << c.what;
  }
}

TEST(CaptionPointer, RepaintsOnlyWhenTheLookChanges) {
  HostState st;
  FakeWindows fake;
  fake.install(st.captions);
  ASSERT_EQ(answer_text(run("caption_max", call_args({0, 0, 46, 36}, light_look), st)), "null");
  const ButtonLook look = look_of(light_look);
  fake.input(fw::ButtonInput::over);
  fake.input(fw::ButtonInput::over);
  ASSERT_EQ(fake.painted.size(), 2u);
  EXPECT_EQ(fake.painted[1], paint_caption_button(look, 46, 36, 1, true, false));
  fake.input(fw::ButtonInput::pressed);
  ASSERT_EQ(fake.painted.size(), 3u);
  EXPECT_EQ(fake.painted[2], paint_caption_button(look, 46, 36, 1, true, true));
  fake.input(fw::ButtonInput::away);
  ASSERT_EQ(fake.painted.size(), 4u);
  EXPECT_EQ(fake.painted[3], paint_caption_button(look, 46, 36, 1, false, false));

  // While the command holds the table, the pointer changes nothing.
  {
    std::lock_guard held(st.captions.mu);
    fake.input(fw::ButtonInput::pressed);
    fake.input(fw::ButtonInput::released_over);
  }
  EXPECT_EQ(fake.painted.size(), 4u);
  EXPECT_EQ(fake.toggles, 0);
  // A new call forgets hover and pressed.
  fake.input(fw::ButtonInput::pressed);
  ASSERT_EQ(answer_text(run("caption_max", call_args({0, 0, 46, 36}), st)), "null");
  fake.input(fw::ButtonInput::released_over);
  EXPECT_EQ(fake.toggles, 0);
}

}  // namespace
}  // namespace vorn
