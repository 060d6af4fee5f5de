#include "cast/cast_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using nlohmann::json;

cast::CastRequest film_with_subtitles() {
  cast::CastRequest r;
  r.kind = "application/x-mpegurl";
  r.title = "Film \"one\"";
  r.subtitles = {{3, "English", "en", "sub0.vtt"}, {7, "Other", "", "sub1.vtt"}};
  r.active = {7};
  r.at = 12.5;
  r.duration = 5400;
  return r;
}

TEST(CastLoad, CarriesTheMediaItsTracksAndTheirStyle) {
  auto load = cast::load_request(film_with_subtitles(), "http://10.0.0.2:4000/tok/master.m3u8",
                                 "http://10.0.0.2:4000/tok/", 11, true);
  json want = json::parse(R"({
    "type": "LOAD", "requestId": 11, "autoplay": true, "currentTime": 12.5,
    "media": {
      "contentId": "http://10.0.0.2:4000/tok/master.m3u8",
      "contentUrl": "http://10.0.0.2:4000/tok/master.m3u8",
      "contentType": "application/x-mpegurl", "streamType": "BUFFERED",
      "metadata": {"metadataType": 0, "title": "Film \"one\""},
      "hlsSegmentFormat": "fmp4", "hlsVideoSegmentFormat": "fmp4",
      "duration": 5400.0,
      "tracks": [
        {"trackId": 3, "type": "TEXT", "subtype": "SUBTITLES", "trackContentId": "http://10.0.0.2:4000/tok/sub0.vtt",
         "trackContentType": "text/vtt", "name": "English", "language": "en"},
        {"trackId": 7, "type": "TEXT", "subtype": "SUBTITLES", "trackContentId": "http://10.0.0.2:4000/tok/sub1.vtt",
         "trackContentType": "text/vtt", "name": "Other", "language": "und"}],
      "textTrackStyle": {"backgroundColor": "#00000000", "edgeType": "OUTLINE",
                         "edgeColor": "#000000FF", "foregroundColor": "#FFFFFFFF"}},
    "activeTrackIds": [7]})");
  EXPECT_EQ(json::parse(load.dump()), want);
}

TEST(CastLoad, KeysThatDependOnTheRequest) {
  struct Case {
    const char* kind;
    double duration;
    bool subtitles;
    bool hls, has_duration;
  };
  const Case cases[] = {
      {"application/x-mpegurl", 0, false, true, false},
      {"application/vnd.apple.mpegurl", 1, false, true, true},
      {"video/mp4", 0, true, false, false},
      {"audio/mp4", 0.5, false, false, true},
  };
  for (const Case& c : cases) {
    cast::CastRequest r;
    r.kind = c.kind;
    r.duration = c.duration;
    if (c.subtitles) r.subtitles = {{1, "A", "de", "sub0.vtt"}};
    json load = json::parse(cast::load_request(r, "m", "b/", 12, false).dump());
    const json& media = load["media"];
    EXPECT_EQ(media.contains("hlsSegmentFormat"), c.hls) << c.kind;
    EXPECT_EQ(media.contains("hlsVideoSegmentFormat"), c.hls) << c.kind;
    EXPECT_EQ(media.contains("duration"), c.has_duration) << c.kind;
    EXPECT_EQ(media.contains("tracks"), c.subtitles) << c.kind;
    EXPECT_EQ(media.contains("textTrackStyle"), c.subtitles) << c.kind;
    EXPECT_EQ(load.contains("activeTrackIds"), c.subtitles) << c.kind;
    EXPECT_EQ(load["autoplay"], false);
  }
}

struct StatusCase {
  const char* what;
  cast::MediaSession before;
  const char* payload;
  std::optional<std::int64_t> adopted;
  const char* state;
  cast::StatusOutcome outcome;
};

TEST(CastMediaStatus, AdoptsOnlyOurSessionAndMapsItsState) {
  using O = cast::StatusOutcome;
  cast::MediaSession fresh{std::nullopt, 11, false};
  cast::MediaSession reloading{std::nullopt, 14, true};
  cast::MediaSession ours{5, 11, false};
  const StatusCase cases[] = {
      {"the answer to our LOAD", fresh, R"({"requestId":11,"status":[{"mediaSessionId":5,"playerState":"IDLE"}]})", 5,
       "connecting", O::go_on},
      {"an idle session left from before", fresh, R"({"requestId":0,"status":[{"mediaSessionId":4,"playerState":"IDLE"}]})",
       std::nullopt, "connecting", O::go_on},
      {"a finished session left from before is no end of ours", fresh,
       R"({"requestId":0,"status":[{"mediaSessionId":4,"playerState":"IDLE","idleReason":"FINISHED"}]})", std::nullopt,
       "connecting", O::go_on},
      {"a playing broadcast", fresh, R"({"requestId":0,"status":[{"mediaSessionId":6,"playerState":"PLAYING"}]})", 6,
       "playing", O::go_on},
      {"an entry without a state", fresh, R"({"status":[{"mediaSessionId":6}]})", std::nullopt, "connecting", O::go_on},
      {"the first that matches", fresh,
       R"({"status":[{"playerState":"PLAYING"},{"mediaSessionId":2,"playerState":"IDLE"},{"mediaSessionId":3,"playerState":"PAUSED"}]})",
       3, "paused", O::go_on},
      {"a playing broadcast while a re-LOAD waits", reloading,
       R"({"requestId":0,"status":[{"mediaSessionId":5,"playerState":"PLAYING"}]})", std::nullopt, "connecting", O::go_on},
      {"the answer to the re-LOAD", reloading, R"({"requestId":14,"status":[{"mediaSessionId":6,"playerState":"BUFFERING"}]})",
       6, "buffering", O::go_on},
      {"another session once ours is known", ours, R"({"status":[{"mediaSessionId":9,"playerState":"PLAYING"}]})", 5,
       "connecting", O::go_on},
      {"loading", ours, R"({"status":[{"mediaSessionId":5,"playerState":"LOADING"}]})", 5, "loading", O::go_on},
      {"an unknown state", ours, R"({"status":[{"mediaSessionId":5,"playerState":"SLEEPING"}]})", 5, "idle", O::go_on},
      {"finished", ours, R"({"status":[{"mediaSessionId":5,"playerState":"IDLE","idleReason":"FINISHED"}]})", 5, "ended",
       O::ended},
      {"cancelled", ours, R"({"status":[{"mediaSessionId":5,"playerState":"IDLE","idleReason":"CANCELLED"}]})", 5, "ended",
       O::ended},
      {"interrupted", ours, R"({"status":[{"mediaSessionId":5,"playerState":"IDLE","idleReason":"INTERRUPTED"}]})", 5,
       "ended", O::ended},
      {"an error", ours, R"({"status":[{"mediaSessionId":5,"playerState":"IDLE","idleReason":"ERROR"}]})", 5,
       "connecting", O::failed},
      {"idle for no reason", ours, R"({"status":[{"mediaSessionId":5,"playerState":"IDLE"}]})", 5, "connecting",
       O::go_on},
      {"no list", ours, R"({"status":{"mediaSessionId":5,"playerState":"PLAYING"}})", 5, "connecting", O::go_on},
      {"a session id that is text", fresh, R"({"requestId":11,"status":[{"mediaSessionId":"5"}]})", std::nullopt,
       "connecting", O::go_on},
  };
  for (const StatusCase& c : cases) {
    cast::MediaSession media = c.before;
    cast::Status s;
    auto outcome = cast::apply_media_status(json::parse(c.payload), media, s);
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(media.adopted, c.adopted) << c.what;
    EXPECT_EQ(s.state, c.state) << c.what;
    if (media.adopted && !c.before.adopted) {
      EXPECT_FALSE(media.reload_pending) << c.what;
    }
  }
}

// What a device reports, after a position of 61.25 s (of 3600.5 s when a length is known, and
// a cast started on a film of 4000 s or of no known length): the position the page gets is a
// finite number within 0 and the length.
TEST(CastMediaStatus, TakesPositionAndLengthWhenTheyAreNumbersInRange) {
  struct Case {
    const char *time, *duration;
    bool length_known;
    double started, time_want, duration_want;
  } cases[] = {
      {"70", "3000", true, 0, 70, 3000},
      {"\"70\"", "null", true, 0, 61.25, 3600.5},  // not numbers
      {"-5", "-1", true, 0, 0, 3600.5},
      {"1e308", "0", true, 0, 3600.5, 3600.5},
      {"1e308", "0", false, 4000, 4000, 0},
      {"1e308", "0", false, 0, 1e308, 0},
      {"4000", "3000", true, 0, 3000, 3000},
      {"4000", "null", true, 0, 3600.5, 3600.5},
      {"4500", "null", false, 4000, 4000, 0},
      {"-1e308", "5", false, 0, 0, 5},
      {"3600.5", "3600.5", false, 0, 3600.5, 3600.5},
  };
  for (const auto& c : cases) {
    cast::MediaSession media{5, 11, false, c.started};
    cast::Status s;
    s.time = 61.25;
    s.duration = c.length_known ? 3600.5 : 0;
    std::string payload = std::string(R"({"status":[{"mediaSessionId":5,"currentTime":)") + c.time +
                          R"(,"media":{"duration":)" + c.duration + "}}]}";
    cast::apply_media_status(json::parse(payload), media, s);
    SCOPED_TRACE(payload + (c.length_known ? " after a known length" : "") + ", started " + std::to_string(c.started));
    EXPECT_EQ(s.time, c.time_want);
    EXPECT_EQ(s.duration, c.duration_want);
    EXPECT_TRUE(std::isfinite(s.time));
  }
}

// The same rule for numbers that cannot come through JSON but can through a device's own
// text (a DLNA time): what is not finite is not taken.
TEST(CastMediaStatus, PositionsThatAreNotFiniteAreNotTaken) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double time, duration, started, time_want, duration_want;
  } cases[] = {
      {nan, nan, 0, 61.25, 3600.5}, {inf, inf, 0, 61.25, 3600.5}, {-inf, -inf, 0, 61.25, 3600.5},
      {inf, 0, inf, 61.25, 0},      {1e308, 0, nan, 1e308, 0},    {1e308, 0, -5, 1e308, 0},
  };
  for (const auto& c : cases) {
    cast::Status s;
    s.time = 61.25;
    s.duration = c.duration_want == 0 ? 0 : 3600.5;
    cast::take_position(s, cast::device_seconds(c.time), cast::device_seconds(c.duration), c.started);
    SCOPED_TRACE(std::to_string(c.time) + " of " + std::to_string(c.duration) + ", started " + std::to_string(c.started));
    EXPECT_EQ(s.time, c.time_want);
    EXPECT_EQ(s.duration, c.duration_want);
  }
}

TEST(CastReceiverStatus, VolumeAndTheMediaApp) {
  struct Case {
    const char* payload;
    double volume;
    bool muted;
    bool app;
  };
  const Case cases[] = {
      {R"({"status":{"volume":{"level":0.25,"muted":true},"applications":[{"appId":"CC1AD845","transportId":"t"}]}})",
       0.25, true, true},
      {R"({"status":{"volume":{"level":1,"muted":"yes"},"applications":[{"appId":"E8C28D3C"}]}})", 1, false, false},
      {R"({"status":{"volume":{"muted":true}}})", -1, false, false},
      {R"({"status":{"applications":[{"appId":"X"},{"appId":"CC1AD845"}]}})", -1, false, true},
      {R"({"status":[]})", -1, false, false},
      // Levels out of range are brought into it.
      {R"({"status":{"volume":{"level":1e308,"muted":false}}})", 1, false, false},
      {R"({"status":{"volume":{"level":-0.5,"muted":true}}})", 0, true, false},
  };
  for (const Case& c : cases) {
    json p = json::parse(c.payload);
    cast::Status s;
    cast::apply_receiver_volume(p, s);
    EXPECT_EQ(s.volume, c.volume) << c.payload;
    EXPECT_EQ(s.muted, c.muted) << c.payload;
    EXPECT_EQ(cast::media_app_entry(p) != nullptr, c.app) << c.payload;
  }
}

}  // namespace
