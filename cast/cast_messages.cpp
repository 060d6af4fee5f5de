#include "cast/cast_messages.h"

namespace cast {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A member of an object, or null when `j` is no object or lacks it.
const json& member(const json& j, const char* key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

std::optional<std::int64_t> session_id(const json& entry) {
  const json& id = member(entry, "mediaSessionId");
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

bool is_text(const json& j, const char* text) { return j.is_string() && j.get_ref<const std::string&>() == text; }

}  // namespace

ordered_json load_request(const CastRequest& request, const std::string& media_address,
                          const std::string& base_address, std::int64_t request_id, bool autoplay) {
  ordered_json media = {
      {"contentId", media_address},
      {"contentUrl", media_address},
      {"contentType", request.kind},
      {"streamType", "BUFFERED"},
      {"metadata", {{"metadataType", 0}, {"title", request.title}}},
  };
  if (request.kind.find("mpegurl") != std::string::npos) {
    media["hlsSegmentFormat"] = "fmp4";
    media["hlsVideoSegmentFormat"] = "fmp4";
  }
  if (request.duration > 0) media["duration"] = request.duration;
  if (!request.subtitles.empty()) {
    ordered_json tracks = ordered_json::array();
    for (const Subtitle& sub : request.subtitles)
      tracks.push_back({
          {"trackId", sub.id},
          {"type", "TEXT"},
          {"subtype", "SUBTITLES"},
          {"trackContentId", base_address + sub.file},
          {"trackContentType", "text/vtt"},
          {"name", sub.name},
          {"language", sub.language.empty() ? "und" : sub.language},
      });
    media["tracks"] = std::move(tracks);
    media["textTrackStyle"] = {
        {"backgroundColor", "#00000000"},
        {"edgeType", "OUTLINE"},
        {"edgeColor", "#000000FF"},
        {"foregroundColor", "#FFFFFFFF"},
    };
  }
  ordered_json load = {
      {"type", "LOAD"},
      {"requestId", request_id},
      {"autoplay", autoplay},
      {"currentTime", request.at},
      {"media", std::move(media)},
  };
  if (!request.subtitles.empty()) load["activeTrackIds"] = request.active;
  return load;
}

StatusOutcome apply_media_status(const json& payload, MediaSession& media, Status& s) {
  const json& list = member(payload, "status");
  if (!list.is_array()) return StatusOutcome::go_on;
  const json& request = member(payload, "requestId");
  bool answers_load = request.is_number_integer() && request.get<std::int64_t>() == media.load_request;

  const json* taken = nullptr;
  for (const json& entry : list) {
    auto id = session_id(entry);
    if (!id) continue;
    if (media.adopted) {
      if (*id == *media.adopted) taken = &entry;
    } else if (answers_load) {
      taken = &entry;
    } else if (!media.reload_pending) {
      // Another sender's or an earlier load's session counts once it plays; an idle one may
      // be what was left over before our LOAD.
      const json& state = member(entry, "playerState");
      if (!state.is_null() && !is_text(state, "IDLE")) taken = &entry;
    }
    if (taken) break;
  }
  if (!taken) return StatusOutcome::go_on;

  if (!media.adopted) media.reload_pending = false;
  media.adopted = session_id(*taken);
  const json& time = member(*taken, "currentTime");
  const json& duration = member(member(*taken, "media"), "duration");
  take_position(s, time.is_number() ? device_seconds(time.get<double>()) : std::nullopt,
                duration.is_number() ? device_seconds(duration.get<double>()) : std::nullopt, media.started_length);

  const json& state = member(*taken, "playerState");
  if (!state.is_string()) return StatusOutcome::go_on;
  const std::string& player = state.get_ref<const std::string&>();
  if (player == "PLAYING") s.state = "playing";
  else if (player == "PAUSED") s.state = "paused";
  else if (player == "BUFFERING") s.state = "buffering";
  else if (player == "LOADING") s.state = "loading";
  else if (player == "IDLE") {
    const json& reason = member(*taken, "idleReason");
    if (is_text(reason, "FINISHED") || is_text(reason, "CANCELLED") || is_text(reason, "INTERRUPTED")) {
      s.state = "ended";
      return StatusOutcome::ended;
    }
    if (is_text(reason, "ERROR")) return StatusOutcome::failed;
  } else {
    s.state = "idle";
  }
  return StatusOutcome::go_on;
}

void apply_receiver_volume(const json& payload, Status& s) {
  const json& volume = member(member(payload, "status"), "volume");
  const json& level = member(volume, "level");
  auto taken = level.is_number() ? device_level(level.get<double>()) : std::nullopt;
  if (!taken) return;
  s.volume = *taken;
  const json& muted = member(volume, "muted");
  s.muted = muted.is_boolean() && muted.get<bool>();
}

const json* media_app_entry(const json& payload) {
  const json& apps = member(member(payload, "status"), "applications");
  if (!apps.is_array()) return nullptr;
  for (const json& app : apps)
    if (is_text(member(app, "appId"), media_app_id)) return &app;
  return nullptr;
}

}  // namespace cast
