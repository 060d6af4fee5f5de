// Accelerated tile launch: every outcome of the unlock and the registration, as the launch log
// shows it, driven through a fake system; and the stand-in this desktop has.
#include "host/tile_launch.h"

#include <gtest/gtest.h>

#include <deque>

namespace vorn {
namespace {

struct Call {
  std::string method;
  std::vector<NamedValue> store;
  bool had_store;
};

struct Fake {
  std::variant<int, std::string> unlocked = 2;
  std::int32_t created = 0;
  bool gives_object = true, store = true;
  std::int32_t result = 0, fills = 1;
  std::vector<std::string> lines;
  std::deque<std::function<void()>> posted;
  std::vector<Call> calls;
  std::string token_seen, attestation_seen, feature_seen;

  void install(TileLaunch& t, const void* window) {
    TileLaunchSystem& s = t.system;
    s.package_family = [] { return std::string("none"); };
    s.unlock = [this](std::string_view f, std::string_view tok, std::string_view att) {
      feature_seen = f;
      token_seen = tok;
      attestation_seen = att;
      return unlocked;
    };
    s.create = [this](std::shared_ptr<TileRegistrar>& made) {
      if (gives_object) {
        made = std::make_shared<TileRegistrar>();
        made->call = [this](std::string_view method, const std::vector<NamedValue>* st, std::int32_t* filled) {
          calls.push_back({std::string(method), st ? *st : std::vector<NamedValue>{}, st != nullptr});
          *filled = fills;
          return result;
        };
      }
      return created;
    };
    s.make_store = [this] { return store; };
    s.post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    s.log = [this](std::string_view line) { lines.emplace_back(line); };
    t.instance_window = [window] { return window; };
  }
  void run_posted() {
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
};

const int window_token = 0;
const void* const window = &window_token;

TEST(TileLaunch, EveryOutcomeReachesTheLog) {
  struct Case {
    const char* what;
    std::function<void(Fake&)> set;
    std::vector<std::string> lines;
    bool registered;
  } cases[] = {
      {"registered", [](Fake&) {},
       {"accelerated launch: AvailableWithoutToken; package none", "registered for accelerated tile launches"}, true},
      {"available with the token", [](Fake& f) { f.unlocked = 1; },
       {"accelerated launch: Available; package none", "registered for accelerated tile launches"}, true},
      {"unavailable", [](Fake& f) { f.unlocked = 0; }, {"accelerated launch: Unavailable; package none"}, false},
      {"an unknown status", [](Fake& f) { f.unlocked = 7; }, {"accelerated launch: Unknown; package none"}, false},
      {"the unlock fails", [](Fake& f) { f.unlocked = std::string("Class not registered"); },
       {"TryUnlockFeature failed (Class not registered); package none"}, false},
      {"no registration class", [](Fake& f) { f.created = class_not_registered; f.gives_object = false; },
       {"accelerated launch: AvailableWithoutToken; package none", "this Windows has no accelerated launch (0x80040154)"},
       false},
      {"created but no object", [](Fake& f) { f.gives_object = false; },
       {"accelerated launch: AvailableWithoutToken; package none", "this Windows has no accelerated launch (0x00000000)"},
       false},
      {"no property store", [](Fake& f) { f.store = false; }, {"accelerated launch: AvailableWithoutToken; package none"},
       false},
      {"the call fails", [](Fake& f) { f.result = static_cast<std::int32_t>(0x80004001u); },
       {"accelerated launch: AvailableWithoutToken; package none",
        "RegisterAcceleratedTileLaunch: not supported (0x80004001)"},
       false},
      {"the call fills 0", [](Fake& f) { f.fills = 0; },
       {"accelerated launch: AvailableWithoutToken; package none",
        "RegisterAcceleratedTileLaunch: not supported (0x00000000)"},
       false},
  };
  for (const Case& c : cases) {
    TileLaunch tile;
    Fake fake;
    fake.install(tile, window);
    c.set(fake);
    register_tile_launch(tile, window);
    // The registration waits for the main thread.
    EXPECT_EQ(fake.lines.size(), std::min<std::size_t>(c.lines.size(), 1)) << c.what;
    fake.run_posted();
    EXPECT_EQ(fake.lines, c.lines) << c.what;
    EXPECT_EQ(tile.registration != nullptr, c.registered) << c.what;
  }
}

TEST(TileLaunch, RegistersTheInstanceWindowAndWithdrawsAtExit) {
  TileLaunch tile;
  tile.token = "dG9rZW4tb2YtdGhlLW1ha2Vy";
  Fake fake;
  fake.install(tile, window);
  register_tile_launch(tile, window);
  fake.run_posted();
  EXPECT_EQ(fake.feature_seen, "com.microsoft.windows.acceleratedlaunch.1");
  EXPECT_EQ(fake.token_seen, "dG9rZW4tb2YtdGhlLW1ha2Vy");
  EXPECT_EQ(fake.attestation_seen.size(), 130u);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].method, "RegisterAcceleratedTileLaunch");
  ASSERT_EQ(fake.calls[0].store.size(), 2u);
  EXPECT_EQ(fake.calls[0].store[0].name, "targetWindow");
  EXPECT_EQ(fake.calls[0].store[0].type, 20);
  EXPECT_EQ(fake.calls[0].store[0].value, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(window)));
  EXPECT_EQ(fake.calls[0].store[1].name, "messageId");
  EXPECT_EQ(fake.calls[0].store[1].type, 19);
  EXPECT_EQ(fake.calls[0].store[1].value, 0x804C);

  withdraw_tile_launch(tile);
  withdraw_tile_launch(tile);  // once only
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].method, "UnregisterAcceleratedTileLaunch");
  EXPECT_FALSE(fake.calls[1].had_store);
  EXPECT_EQ(tile.registration, nullptr);
}

TEST(TileLaunch, AnInstanceWindowThatChangedMeanwhileIsNotRegistered) {
  TileLaunch tile;
  Fake fake;
  int other = 0;
  fake.install(tile, &other);
  register_tile_launch(tile, window);
  fake.run_posted();
  EXPECT_EQ(fake.lines, std::vector<std::string>{"accelerated launch: AvailableWithoutToken; package none"});
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(tile.registration, nullptr);
}

// This desktop's own: no package, the feature open, and no registration class.
TEST(TileLaunch, TheStandInReportsClassNotRegistered) {
  TileLaunch tile;
  tile.system = stand_in_tile_launch();
  std::vector<std::string> lines;
  std::deque<std::function<void()>> posted;
  tile.system.log = [&](std::string_view line) { lines.emplace_back(line); };
  tile.system.post = [&](std::function<void()> fn) { posted.push_back(std::move(fn)); };
  tile.instance_window = [] { return window; };
  register_tile_launch(tile, window);
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  EXPECT_EQ(lines, (std::vector<std::string>{"accelerated launch: AvailableWithoutToken; package none",
                                             "this Windows has no accelerated launch (0x80040154)"}));
  EXPECT_EQ(tile.registration, nullptr);
}

}  // namespace
}  // namespace vorn
