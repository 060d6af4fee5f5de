#pragma once
// The one cast session and the commands that start, steer, watch and stop it. The commands
// only post to the session's thread and read its Status; all talking to the device happens
// on that thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "cast/cast_session.h"
#include "commands/file_reading.h"
#include "framework/channel.h"

namespace cast {

struct DeviceTable;
struct LiveSlot;
struct CastState;

inline constexpr const char* not_opened_in_vorn_text = "That file was not opened in Vorn.";
inline constexpr const char* device_gone_text = "That device is no longer on the network.";
inline constexpr const char* not_local_text = "Vorn casts only to devices on the local network.";
inline constexpr const char* nothing_to_cast_text = "Nothing to cast.";
inline constexpr const char* nothing_made_text = "Nothing has been made to cast.";
inline constexpr const char* cannot_offer_text = "Vorn could not offer the file on this network.";
inline constexpr const char* no_session_text = "nothing is being cast";
inline constexpr const char* unknown_action_text = "unknown action";
inline constexpr const char* closed_channel_text = "sending on a closed channel";

struct CastSession {
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<StopFlag> stop;
};

struct SessionSlot {
  std::mutex mu;
  std::optional<CastSession> session;
};

// What cast_start reaches outside the process: the session threads' bodies, by the device's
// kind, and the local address that reaches a device.
struct CastFacilities {
  std::function<void(SessionInput)> dlna = run_dlna_session;
  std::function<void(SessionInput)> google_cast = run_google_cast_session;
  std::function<std::optional<std::uint32_t>(std::uint32_t device)> local_address = default_local_address;
  static std::optional<std::uint32_t> default_local_address(std::uint32_t device);
};

// The file a cast may serve: the canonical path of an allowed file, or the error text (the
// system's own when the opened file's canonical path cannot be had).
std::variant<vorn::AllowedFile, std::string> castable_file(vorn::Allowed& allowed, const std::string& path,
                                                           const vorn::FileHooks& hooks = {});
// Ends the running session, if any: posts Stop (or StopKeep), then sets its stop flag.
void stop_cast(SessionSlot& slot, bool keep);
// The Status as the page reads it, keys in their fixed order.
std::string status_json(const Status& status);

fw::Reply cmd_cast_start(fw::Call& call, CastState& state, vorn::Allowed& allowed);
fw::Reply cmd_cast_control(fw::Call& call, CastState& state);
fw::Reply cmd_cast_tracks(fw::Call& call, CastState& state);
fw::Reply cmd_cast_subtitles(fw::Call& call, CastState& state);
fw::Reply cmd_cast_status(fw::Call& call, CastState& state);
fw::Reply cmd_cast_stop(fw::Call& call, CastState& state);

}  // namespace cast
