/*
 * Registers the instance window for the accelerated tile launch through a TileLaunchSystem of
 * replaceable functions, and takes the registration back at exit. register_tile_launch runs on a
 * detached thread and unlocks the feature with the stored token; when the status is 1 or 2 it
 * posts register_tile_window, which makes a registrar, passes it the window and tile_message_id,
 * and keeps it under the mutex. withdraw_tile_launch removes it under the same mutex and
 * unregisters it.
 */
#include "host/tile_launch.h"

#include <cstdio>

#include "framework/app.h"
#include "host/launch_log.h"
#include "host/single_instance.h"
#include "platform/settings.h"
#include "platform/threads.h"

namespace vorn {

namespace {
// Shown as unsigned, so a negative code prints as eight hex digits: -1 gives 0xffffffff.
std::string hex_code(std::int32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
  return text;
}
}  // namespace

// Any status outside 0..2 is named Unknown.
std::string unlock_status_name(int status) {
  switch (status) {
    case 0: return "Unavailable";
    case 1: return "Available";
    case 2: return "AvailableWithoutToken";
    default: return "Unknown";
  }
}

std::string unlock_failed_line(std::string_view failure, std::string_view package) {
  return "TryUnlockFeature failed (" + std::string(failure) + "); package " + std::string(package);
}

std::string unlock_line(int status, std::string_view package) {
  return "accelerated launch: " + unlock_status_name(status) + "; package " + std::string(package);
}

std::string no_tile_class_line(std::int32_t code) {
  return "this Windows has no accelerated launch (" + hex_code(code) + ")";
}

std::string tile_not_supported_line(std::int32_t code) {
  return std::string(register_tile_method) + ": not supported (" + hex_code(code) + ")";
}

void register_tile_launch(TileLaunch& tile, const void* window) {
  TileLaunchSystem& s = tile.system;
  std::string package = s.package_family ? s.package_family() : no_package_family;
  auto unlocked = s.unlock(tile_feature_id, tile.token, tile_attestation);
  // A string alternative is a failure: it is logged with the package and the attempt ends.
  if (auto* failure = std::get_if<std::string>(&unlocked)) {
    s.log(unlock_failed_line(*failure, package));
    return;
  }
  int status = std::get<int>(unlocked);
  s.log(unlock_line(status, package));
  // Only statuses 1 and 2 go on, and the registration runs in the posted task rather than on this
  // thread.
  if (status == 1 || status == 2) s.post([&tile, window] { register_tile_window(tile, window); });
}

void register_tile_window(TileLaunch& tile, const void* window) {
  TileLaunchSystem& s = tile.system;
  // Stops when the window is null or no longer the current instance window, as after end_instance
  // has cleared it.
  if (!window || !tile.instance_window || tile.instance_window() != window) return;
  std::shared_ptr<TileRegistrar> registrar;
  std::int32_t made = s.create(registrar);
  if (made < 0 || !registrar) {
    s.log(no_tile_class_line(made));
    return;
  }
  if (!s.make_store || !s.make_store()) return;
  std::vector<NamedValue> store{{"targetWindow", variant_i8, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(window))},
                                {"messageId", variant_ui4, tile_message_id}};
  std::int32_t filled = 0;
  std::int32_t result = registrar->call(register_tile_method, &store, &filled);
  // Success needs both a non-negative result and a non-zero filled flag; the store is locked
  // because withdraw_tile_launch may run on another thread.
  if (result >= 0 && filled != 0) {
    std::lock_guard lock(tile.mu);
    tile.registration = std::move(registrar);
    s.log(tile_registered_line);
  } else {
    s.log(tile_not_supported_line(result));
  }
}

void withdraw_tile_launch(TileLaunch& tile) {
  std::shared_ptr<TileRegistrar> taken;
  {
    std::lock_guard lock(tile.mu);
    // Moving the registration out leaves the field empty, so a second withdraw returns early; the
    // unregister call runs outside the lock.
    taken = std::move(tile.registration);
  }
  if (!taken) return;
  std::int32_t filled = 0;
  taken->call(unregister_tile_method, nullptr, &filled);
}

TileLaunchSystem stand_in_tile_launch() {
  TileLaunchSystem s;
  // No package identity exists here.
  s.package_family = [] { return std::string(no_package_family); };
  // Nothing gates the feature here: it is open without a token.
  s.unlock = [](std::string_view, std::string_view, std::string_view) -> std::variant<int, std::string> { return 2; };
  // And no registration class exists.
  s.create = [](std::shared_ptr<TileRegistrar>&) { return class_not_registered; };
  s.make_store = [] { return true; };
  s.post = [](std::function<void()> fn) { fw::post(std::move(fn)); };
  s.log = [](std::string_view line) { launch_log(line); };
  return s;
}

TileLaunch& tile_launch() {
  // Made once with new and kept, so the references held by the detached thread and the posted task
  // stay valid.
  static TileLaunch* tile = [] {
    auto* t = new TileLaunch;
    t->system = stand_in_tile_launch();
    t->token = platform::setting(platform::settings::tile_launch_token);
    // Read at call time, so register_tile_window compares against the window current at that
    // moment.
    t->instance_window = [] { return instance_window(); };
    return t;
  }();
  return *tile;
}

void start_tile_launch(const void* window) {
  TileLaunch& tile = tile_launch();
  platform::spawn_detached("", [&tile, window] { register_tile_launch(tile, window); });
}

}  // namespace vorn
