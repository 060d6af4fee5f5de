#pragma once
// Accelerated tile launch: a running copy asks the system to bring launches of the program's tile
// to its instance window as the tile-launch message, which opens a new empty window. Every
// outcome goes to the launch log; none is shown. This desktop has no such feature: the unlock
// is a stand-in that finds the feature open, and the registration object's class is not
// registered, which the log says.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn {

inline constexpr const char* tile_feature_id = "com.microsoft.windows.acceleratedlaunch.1";
inline constexpr const char* tile_attestation =
    "k3x9wp27mv0ea has registered their use of com.microsoft.windows.acceleratedlaunch.1 with Microsoft and "
    "agrees to the terms of use.";
inline constexpr const char* tile_registration_class = "{81AF2611-E262-4090-A15B-C08895B1A0F0}";
inline constexpr const char* tile_registration_interface = "{6FB3E48C-BA77-4F80-B9C9-77635A08A7F8}";
inline constexpr const char* register_tile_method = "RegisterAcceleratedTileLaunch";
inline constexpr const char* unregister_tile_method = "UnregisterAcceleratedTileLaunch";
inline constexpr std::uint32_t tile_message_id = 0x804C;
inline constexpr std::uint16_t variant_i8 = 20, variant_ui4 = 19;
inline constexpr std::int32_t class_not_registered = static_cast<std::int32_t>(0x80040154u);
inline constexpr const char* no_package_family = "none";
inline constexpr const char* tile_registered_line = "registered for accelerated tile launches";

// The unlock's status by the name the log gives it.
std::string unlock_status_name(int status);
std::string unlock_failed_line(std::string_view failure, std::string_view package);
std::string unlock_line(int status, std::string_view package);
std::string no_tile_class_line(std::int32_t code);
std::string tile_not_supported_line(std::int32_t code);

// One value of the registration's property store.
struct NamedValue {
  std::string name;
  std::uint16_t type;
  std::int64_t value;
};
// The registration object: its one call by name, answering a result code and filling `filled`.
struct TileRegistrar {
  std::function<std::int32_t(std::string_view method, const std::vector<NamedValue>* store, std::int32_t* filled)> call;
};

// What registering needs of the system; tests give fakes.
struct TileLaunchSystem {
  std::function<std::string()> package_family;  // "none" when the process has no package
  // The status the unlock answers, or the text of its failure.
  std::function<std::variant<int, std::string>(std::string_view feature, std::string_view token,
                                                std::string_view attestation)>
      unlock;
  // Makes the registration object: the result code, and the object when one came.
  std::function<std::int32_t(std::shared_ptr<TileRegistrar>& made)> create;
  std::function<bool()> make_store;  // false when no property store can be had
  std::function<void(std::function<void()>)> post;  // to the main thread
  std::function<void(std::string_view)> log;
};
TileLaunchSystem stand_in_tile_launch();

struct TileLaunch {
  TileLaunchSystem system;
  std::string token;
  std::function<const void*()> instance_window;  // the current one, or null
  std::mutex mu;  // guards `registration`, taken for one swap
  std::shared_ptr<TileRegistrar> registration;
};

// The unlock, on a thread of its own; posts the registration when the feature is open.
void register_tile_launch(TileLaunch& tile, const void* window);
// The registration, on the main thread; nothing when the instance window changed meanwhile.
void register_tile_window(TileLaunch& tile, const void* window);
// At exit: withdraws a registration that was made.
void withdraw_tile_launch(TileLaunch& tile);

// The process's own.
TileLaunch& tile_launch();
// Starts the unlock on an unnamed thread for the instance window just made.
void start_tile_launch(const void* window);

}  // namespace vorn
