#pragma once
// One copy holds the instance per user, executable path and elevation. A later start hands its
// working folder and arguments to that copy, which opens one window per handed file, and ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct HostState;

inline constexpr std::uint32_t hand_over_tag = 0x564F524E;
inline constexpr std::uint32_t tile_launch_tag = 0x804C;
inline constexpr const char* hand_over_first_piece = "VORN1";
inline constexpr std::chrono::seconds finder_wait{4};
inline constexpr std::chrono::milliseconds finder_step{50};
inline constexpr std::chrono::milliseconds hand_over_send_limit{5000};

std::uint64_t fnv1a_64(std::string_view bytes);
// "VornViewer-" and 16 hexadecimal digits of the hash of the lower-cased path, then
// "-elevated" for a copy with full rights.
std::string instance_name_for(const std::string& executable_path, bool elevated);
std::string instance_name();

// UTF-16LE pieces, each followed by a 0 unit: "VORN1", the working folder, every argument.
std::vector<std::uint8_t> hand_over_payload(const std::string& folder, const std::vector<std::string>& args);
struct HandOver {
  std::string folder;
  std::vector<std::string> args;
};
// Nothing when the payload is malformed (the first piece is not "VORN1", or no folder).
std::optional<HandOver> parse_hand_over(std::span<const std::uint8_t> payload);
// The arguments that name existing files, relative ones taken from `folder`, in order.
std::vector<std::string> existing_paths(const std::vector<std::string>& args, const std::string& folder);

enum class Claim { holds, handed_over, on_its_own };
// The finder's pause between two looks for the running copy; a test gives its own.
using FinderPause = std::function<void(std::chrono::milliseconds)>;
// Takes the instance, or hands `args` (those after the program name) to the copy that has it.
// Without a runtime folder of this user's own there is no place to meet: on its own at once.
Claim claim_instance(const std::vector<std::string>& args, const FinderPause& pause = {});
bool holds_instance();

// What the receiving copy needs to take a message.
struct Receiver {
  std::function<bool()> ready;    // the application is set up
  std::function<bool()> exiting;  // the application is ending
  std::function<bool()> has_window;
  std::function<void(std::vector<std::string> paths)> spawn_hand_over;
};
// The instance window's procedure: answers 1 when a hand-over was taken, otherwise 0.
std::uint32_t take_instance_message(std::uint32_t tag, std::span<const std::uint8_t> payload, const Receiver& receiver);

// Set-up: makes the instance socket of the copy that holds the instance. False when it cannot.
bool open_instance_window(HostState& state);
// The instance window made by set-up, or null before it and after exit.
const void* instance_window();
// Exit: refuses hand-overs from now on, closes the socket and lets go of the instance.
void end_instance();

void spawn_hand_over(HostState& state, std::vector<std::string> paths);
// Opens one window per path (one without a file when there are none), each brought to the front.
void hand_over(HostState& state, const std::vector<std::string>& paths);

}  // namespace vorn
