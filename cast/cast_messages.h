#pragma once
// The JSON side of the Cast channel: the namespaces, the LOAD request, and how the device's
// status reports are read into a Status.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cast/cast_session.h"

namespace cast {

inline constexpr const char* ns_connection = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* ns_heartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* ns_receiver = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* ns_media = "urn:x-cast:com.google.cast.media";

inline constexpr const char* sender_id = "sender-0";
inline constexpr const char* receiver_id = "receiver-0";
inline constexpr const char* media_app_id = "CC1AD845";  // Google's default media receiver

// The LOAD of the media address with the request's subtitles as WebVTT tracks.
nlohmann::ordered_json load_request(const CastRequest& request, const std::string& media_address,
                                    const std::string& base_address, std::int64_t request_id, bool autoplay);

// Which media session of the device's is ours.
struct MediaSession {
  std::optional<std::int64_t> adopted;  // mediaSessionId, once taken
  std::int64_t load_request = 0;        // requestId of the last LOAD
  bool reload_pending = false;          // a re-LOAD has not been answered yet
  double started_length = 0;            // the length the cast was started with; 0: not known
};

enum class StatusOutcome { go_on, ended, failed };

// Reads a MEDIA_STATUS payload: adopts our media session when the report names it and copies
// its position, length and player state into `s`. `ended` when the media finished, `failed`
// when the device reports an error.
StatusOutcome apply_media_status(const nlohmann::json& payload, MediaSession& media, Status& s);

// Reads the volume of a RECEIVER_STATUS payload into `s`.
void apply_receiver_volume(const nlohmann::json& payload, Status& s);

// The media app's entry in a RECEIVER_STATUS payload's applications, if listed.
const nlohmann::json* media_app_entry(const nlohmann::json& payload);

}  // namespace cast
