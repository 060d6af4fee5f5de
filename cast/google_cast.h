#pragma once
// The session thread for a Google Cast device: a TLS channel to the device, the launch of
// Google's default media receiver, the LOAD of the media address, then the media commands and
// the device's status until the cast ends. run_google_cast_session (cast_session.h) is the
// entry point; the rest is here for the tests.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cast/cast_session.h"
#include "platform/tls_client.h"

namespace cast {

inline constexpr const char* bad_address_text = "bad address";
inline constexpr const char* could_not_reach_text = "Could not reach the device: ";
inline constexpr const char* no_media_player_text = "The device did not start Google's media player.";
inline constexpr const char* could_not_play_text = "The device could not play it.";
inline constexpr const char* unreadable_text = "The device sent something unreadable.";
inline constexpr const char* closed_text = "The device closed the connection.";
inline constexpr const char* stopped_answering_text = "The device stopped answering.";

// Timing of the channel.
inline constexpr std::chrono::seconds connect_limit{5};
inline constexpr std::chrono::seconds handshake_limit{8};  // one receive of the handshake
// The whole connection and handshake: the connect limit and one handshake receive, however
// the device spreads its bytes.
inline constexpr std::chrono::seconds reach_limit = connect_limit + handshake_limit;
inline constexpr std::chrono::seconds send_limit{8};
inline constexpr std::chrono::milliseconds read_wait{200};
inline constexpr std::chrono::seconds ping_every{5};
inline constexpr std::chrono::seconds status_every{1};
inline constexpr std::chrono::seconds app_start_limit{25};
inline constexpr std::chrono::seconds app_gone_grace{5};
inline constexpr std::chrono::milliseconds stop_log_window{1500};
// A device that sends nothing whole for this long once its media player has started (it
// answers every PING) has gone or stalls.
inline constexpr std::chrono::seconds silence_limit{15};
inline constexpr std::size_t read_chunk = 16 * 1024;

using Clock = std::chrono::steady_clock;

// What the session needs of its connection and of time; tests give a scripted device and a
// fake clock.
struct CastIo {
  std::function<std::optional<std::string>(std::string_view bytes)> send;  // the error text
  std::function<platform::Received(char* buffer, std::size_t size)> receive;  // waits read_wait at most
  std::function<Clock::time_point()> now;
  std::function<void(const std::string&)> log;  // empty when the cast log is off
};

// The session over a connected channel, from the virtual connection to its end: the error that
// ended it, or none. Status is kept up to date; the caller applies end_session.
std::optional<std::string> run_cast_channel(SessionInput& in, const CastIo& io);

}  // namespace cast
