// The Cast session's rules on a fake clock, against a scripted device that answers through the
// real frame codec.
#include "cast/google_cast.h"

#include <gtest/gtest.h>

#include "cast/cast_frames.h"
#include "cast/cast_messages.h"
#include "cast/protobuf_lite.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Sent {
  std::string to, ns;
  json payload;
  double at;  // fake seconds
  std::string type() const { return payload.value("type", ""); }
};

// The destination, namespace and payload of one of our frames.
Sent decode_sent(std::string_view frame, double at) {
  // Every frame starts with a four-byte length, which is skipped here. Each field key is then
  // split into its wire type (the low three bits) and its field number (the rest). Varint fields
  // are read and dropped, and every other field is read as length-delimited text. Fields 3, 4 and
  // 6 become the destination, the namespace and the JSON payload.
  Sent s{"", "", json(), at};
  cast::pb::Reader r(frame.substr(4));
  while (!r.done()) {
    auto key = r.varint();
    if ((*key & 7) == 0) {
      r.varint();
      continue;
    }
    std::string text(*r.delimited());
    if (*key >> 3 == 3) s.to = text;
    if (*key >> 3 == 4) s.ns = text;
    if (*key >> 3 == 6) s.payload = json::parse(text);
  }
  return s;
}

// Plays the device end of the channel. It decodes and records every frame the session sends,
// answers through `react` and `say`, and owns the fake clock that the session reads through
// `io().now`.
class FakeDevice {
 public:
  using React = std::function<void(FakeDevice&, const Sent&)>;

  // Fake seconds since the start. Only a receive that finds nothing to deliver moves the clock, by
  // 0.2 s each time, so every time a test measures falls on a 0.2 s step.
  double now_s = 0;
  std::vector<Sent> sent;
  std::vector<std::string> log;
  std::string inbox;  // bytes on their way to the client
  React react;
  // When set, every send fails with this text and the frame is neither decoded nor recorded.
  std::optional<std::string> send_error;
  // Used only once the inbox is empty, so frames already queued are still delivered before a
  // hang-up or a reset.
  std::optional<platform::Received> next_receive;  // one outcome to give instead of the inbox
  bool answer_pings = true;

  cast::CastIo io(bool logging = false) {
    cast::CastIo io;
    // The automatic PONG is queued before `react` runs, so the PONG reaches the session ahead of
    // anything `react` says in answer to the same frame.
    io.send = [this](std::string_view frame) -> std::optional<std::string> {
      if (send_error) return send_error;
      Sent s = decode_sent(frame, now_s);
      sent.push_back(s);
      if (answer_pings && s.ns == cast::ns_heartbeat && s.type() == "PING") say("receiver-0", cast::ns_heartbeat, {{"type", "PONG"}});
      if (react) react(*this, s);
      return std::nullopt;
    };
    // Queued bytes come first, in pieces of at most `size`, so a frame may arrive split across
    // several reads. An empty inbox gives the one-off outcome, if there is one, or else a default
    // `Received` after 0.2 fake seconds have passed.
    io.receive = [this](char* buffer, std::size_t size) {
      platform::Received r;
      if (!inbox.empty()) {
        r.kind = platform::Received::data;
        r.count = std::min(size, inbox.size());
        inbox.copy(buffer, r.count);
        inbox.erase(0, r.count);
        return r;
      }
      if (next_receive) {
        r = *next_receive;
        next_receive.reset();
        return r;
      }
      now_s += 0.2;  // the receive time-out passes
      // Throwing here turns a session that never ends into a failed test rather than a hang.
      if (now_s > 600) throw std::runtime_error("the session never ended");
      return r;
    };
    // Turns the double seconds into the codec clock's own duration, for example 5.2 s as 5.2
    // seconds of `cast::Clock::duration`.
    io.now = [this] { return cast::Clock::time_point(std::chrono::duration_cast<cast::Clock::duration>(std::chrono::duration<double>(now_s))); };
    if (logging) io.log = [this](const std::string& line) { log.push_back(line); };
    return io;
  }

  // Every frame goes to "sender-0". The bytes wait in the inbox until the session's next receive,
  // so a reply made inside `send` is read only after that send returns.
  void say(const std::string& from, const char* ns, const json& payload) {
    inbox += cast::encode_frame({from, "sender-0", ns, payload.dump()});
  }

  std::vector<Sent> of(const std::string& type) const {
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.type() == type) out.push_back(s);
    return out;
  }
  // PINGs are left out, so the expected sequences in these tests do not depend on how many
  // heartbeats happened to fall in between.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const Sent& s : sent)
      if (s.type() != "PING") out.push_back(s.type());
    return out;
  }
};

// A device that launches the media app and plays what it is given.
void good_device(FakeDevice& d, const Sent& s, int session = 7) {
  // The launch answer names the app's transport "web-1", which the tests then expect as the
  // destination of every media frame. It also reports volume 0.5, which later shows up in the
  // shared status.
  if (s.type() == "LAUNCH")
    d.say("receiver-0", cast::ns_receiver,
          {{"type", "RECEIVER_STATUS"},
           {"requestId", s.payload["requestId"]},
           {"status",
            {{"applications", {{{"appId", "CC1AD845"}, {"transportId", "web-1"}, {"sessionId", "abc"}}}},
             {"volume", {{"level", 0.5}, {"muted", false}}}}}});
  // Each reply echoes the request's requestId. The player state follows the LOAD's autoplay flag,
  // so a LOAD without autoplay comes back PAUSED.
  if (s.type() == "LOAD")
    d.say("web-1", cast::ns_media,
          {{"type", "MEDIA_STATUS"},
           {"requestId", s.payload["requestId"]},
           {"status",
            {{{"mediaSessionId", session},
              {"playerState", s.payload["autoplay"] == true ? "PLAYING" : "PAUSED"},
              {"currentTime", s.payload["currentTime"]},
              {"media", {{"duration", 100.0}}}}}}});
}

// Builds the input shared between a test and `run_cast_channel`. The command channel, the status
// and the stop flag are shared pointers, so callbacks can post commands or set the flag while the
// run is in progress.
struct Session {
  cast::SessionInput in;
  Session() {
    in.commands = std::make_shared<cast::CommandChannel>();
    in.status = std::make_shared<cast::SharedStatus>();
    in.stop = std::make_shared<cast::StopFlag>();
    in.base_address = "http://10.1.1.1:5000/tok/";
    in.media_address = in.base_address + "film.mp4";
    in.request.kind = "video/mp4";
    in.request.title = "Film";
    // The start position, which the first LOAD must carry as currentTime 3.0.
    in.request.at = 3;
  }
  // Fails the test if the channel refuses a command.
  void post(cast::CastCommand c) { ASSERT_TRUE(in.commands->post(std::move(c))); }
  std::optional<std::string> run(FakeDevice& d, bool logging = false) { return cast::run_cast_channel(in, d.io(logging)); }
  cast::Status status() { return in.status->copy(); }
};

TEST(GoogleCastSession, LaunchesTheMediaPlayerAndLoadsIntoIt) {
  Session s;
  FakeDevice d;
  d.react = [&](FakeDevice& dev, const Sent& m) {
    good_device(dev, m);
    // The first status request comes only after the media session exists, so a Stop posted there
    // must stop both the media and the app.
    if (m.type() == "GET_STATUS") s.post(cast::cmd::Stop{});
  };
  EXPECT_EQ(s.run(d), std::nullopt);

  std::vector<std::string> want = {"CONNECT", "LAUNCH", "CONNECT", "LOAD", "GET_STATUS", "STOP", "STOP"};
  EXPECT_EQ(d.types(), want);
  auto at = [&](std::size_t i) { return d.sent[i]; };
  EXPECT_EQ(at(0).to, "receiver-0");
  EXPECT_EQ(at(0).ns, cast::ns_connection);
  EXPECT_EQ(at(1).payload, json({{"type", "LAUNCH"}, {"appId", "CC1AD845"}, {"requestId", 1}}));
  EXPECT_EQ(at(1).ns, cast::ns_receiver);
  EXPECT_EQ(at(2).to, "web-1");
  EXPECT_EQ(at(2).ns, cast::ns_connection);
  EXPECT_EQ(at(3).to, "web-1");
  EXPECT_EQ(at(3).ns, cast::ns_media);
  EXPECT_EQ(at(3).payload["requestId"], 11);
  EXPECT_EQ(at(3).payload["currentTime"], 3.0);
  EXPECT_EQ(at(3).payload["media"]["contentId"], "http://10.1.1.1:5000/tok/film.mp4");
  auto stops = d.of("STOP");
  // The media STOP carries the adopted session 7 and goes to the app's transport, and the app STOP
  // then goes to the receiver. Together these are the two STOPs in `want`.
  EXPECT_EQ(stops[0].to, "web-1");
  EXPECT_EQ(stops[0].payload, json({{"type", "STOP"}, {"mediaSessionId", 7}, {"requestId", 13}}));
  EXPECT_EQ(stops[1].to, "receiver-0");
  EXPECT_EQ(stops[1].payload, json({{"type", "STOP"}, {"requestId", 14}}));

  auto st = s.status();
  // After the stop the status keeps the last state it was told, together with the loaded time, the
  // duration and the volume.
  EXPECT_EQ(st.state, "playing");
  EXPECT_EQ(st.time, 3);
  EXPECT_EQ(st.duration, 100);
  EXPECT_EQ(st.volume, 0.5);
}

// Whether the device answers our PINGs or says nothing at all, a player that never starts is
// given up at 25 s with the words for that.
TEST(GoogleCastSession, PingsEveryFiveSecondsAndGivesUpWhenThePlayerNeverStarts) {
  // With no `react`, the LAUNCH is never answered. Whether or not PINGs get PONGs, the outcome
  // must be the same.
  for (bool answers_pings : {true, false}) {
    Session s;
    FakeDevice d;
    d.answer_pings = answers_pings;
    EXPECT_EQ(s.run(d), cast::no_media_player_text) << answers_pings;
    EXPECT_EQ(s.status().state, "loading");
    auto pings = d.of("PING");
    // Four PINGs in about 25 s. The clock moves in 0.2 s steps, so each gap is just over 5 s and
    // at most 5.2 s.
    ASSERT_EQ(pings.size(), 4u);
    double last = 0;
    for (const Sent& p : pings) {
      EXPECT_EQ(p.to, "receiver-0");
      EXPECT_GT(p.at - last, 5.0);
      EXPECT_LE(p.at - last, 5.2 + 1e-9);
      last = p.at;
    }
    EXPECT_GT(d.now_s, 25.0);
    EXPECT_LE(d.now_s, 25.4);
  }
}

TEST(GoogleCastSession, ADeviceThatFallsSilentEndsTheCast) {
  Session s;
  FakeDevice d;
  d.react = [](FakeDevice& dev, const Sent& m) { good_device(dev, m); };
  // The media plays, but the heartbeat goes unanswered. The run must end at about 15 s with its
  // own message.
  d.answer_pings = false;
  EXPECT_EQ(s.run(d), cast::stopped_answering_text);
  EXPECT_GT(d.now_s, 15.0);
  EXPECT_LE(d.now_s, 15.4);
}

TEST(GoogleCastSession, CommandsBeforeTheMediaSessionAreDroppedOrKept) {
  Session s;
  FakeDevice d;
  // The app starts, but the LOAD is never answered.
  d.react = [&](FakeDevice& dev, const Sent& m) {
    if (m.type() == "LAUNCH") good_device(dev, m);
    if (m.type() == "LOAD") {
      // These are posted while the LOAD is outstanding. None of them reaches the device, and the
      // Stop still ends the run without sending a STOP.
      s.post(cast::cmd::Subtitles{{{9, "Late", "", "sub9.vtt"}}, {9}});
      s.post(cast::cmd::Seek{10});
      s.post(cast::cmd::Tracks{{1}});
      s.post(cast::cmd::Stop{});
    }
  };
  // Play has no media session to go to and is dropped. Volume and mute go to the receiver once the
  // app is launched. The subtitles are kept and ride in the LOAD.
  s.post(cast::cmd::Play{});
  s.post(cast::cmd::Volume{1.5});
  s.post(cast::cmd::Mute{true});
  s.post(cast::cmd::Subtitles{{{1, "English", "en", "sub0.vtt"}}, {1}});
  EXPECT_EQ(s.run(d), std::nullopt);

  std::vector<std::string> want = {"CONNECT", "LAUNCH", "SET_VOLUME", "SET_VOLUME", "CONNECT", "LOAD"};
  EXPECT_EQ(d.types(), want);
  auto volumes = d.of("SET_VOLUME");
  EXPECT_EQ(volumes[0].to, "receiver-0");
  EXPECT_EQ(volumes[0].ns, cast::ns_receiver);
  // A requested level of 1.5 is sent as 1.0. Mute goes out in its own SET_VOLUME with only the
  // muted field.
  EXPECT_EQ(volumes[0].payload, json({{"type", "SET_VOLUME"}, {"volume", {{"level", 1.0}}}, {"requestId", 11}}));
  EXPECT_EQ(volumes[1].payload, json({{"type", "SET_VOLUME"}, {"volume", {{"muted", true}}}, {"requestId", 12}}));
  json load = d.of("LOAD")[0].payload;
  EXPECT_EQ(load["requestId"], 13);
  ASSERT_EQ(load["media"]["tracks"].size(), 1u);
  // A subtitle's content address is the base address followed by its file name.
  EXPECT_EQ(load["media"]["tracks"][0]["trackContentId"], "http://10.1.1.1:5000/tok/sub0.vtt");
  EXPECT_EQ(load["activeTrackIds"], json({1}));
}

TEST(GoogleCastSession, MediaCommandsCarryTheAdoptedSession) {
  Session s;
  FakeDevice d;
  d.react = [&](FakeDevice& dev, const Sent& m) {
    good_device(dev, m);
    // Posting only on the first status request keeps later status requests from posting the
    // commands again.
    if (m.type() == "GET_STATUS" && d.of("GET_STATUS").size() == 1) {
      s.post(cast::cmd::Play{});
      s.post(cast::cmd::Pause{});
      s.post(cast::cmd::Seek{30.5});
      s.post(cast::cmd::Tracks{{2, 3}});
      s.post(cast::cmd::Volume{-1});
      s.post(cast::cmd::Stop{});
    }
  };
  EXPECT_EQ(s.run(d), std::nullopt);
  std::vector<std::string> want = {"CONNECT", "LAUNCH",          "CONNECT",    "LOAD", "GET_STATUS", "PLAY",
                                   "PAUSE",   "SEEK", "EDIT_TRACKS_INFO", "SET_VOLUME", "STOP", "STOP"};
  EXPECT_EQ(d.types(), want);
  EXPECT_EQ(d.of("PLAY")[0].payload, json({{"type", "PLAY"}, {"mediaSessionId", 7}, {"requestId", 13}}));
  EXPECT_EQ(d.of("PLAY")[0].to, "web-1");
  EXPECT_EQ(d.of("PAUSE")[0].payload, json({{"type", "PAUSE"}, {"mediaSessionId", 7}, {"requestId", 14}}));
  EXPECT_EQ(d.of("SEEK")[0].payload,
            json({{"type", "SEEK"}, {"mediaSessionId", 7}, {"currentTime", 30.5}, {"requestId", 15}}));
  EXPECT_EQ(d.of("EDIT_TRACKS_INFO")[0].payload,
            json({{"type", "EDIT_TRACKS_INFO"}, {"mediaSessionId", 7}, {"activeTrackIds", {2, 3}}, {"requestId", 16}}));
  // A requested level of -1 is sent as 0.0.
  EXPECT_EQ(d.of("SET_VOLUME")[0].payload["volume"], json({{"level", 0.0}}));
}

TEST(GoogleCastSession, StatusIsAskedForOnceASecondAfterTheLoad) {
  Session s;
  FakeDevice d;
  d.react = [&](FakeDevice& dev, const Sent& m) {
    good_device(dev, m);
    // Setting the flag on the fifth request ends the run with exactly five asks.
    if (m.type() == "GET_STATUS" && d.of("GET_STATUS").size() == 5) s.in.stop->set();
  };
  EXPECT_EQ(s.run(d), std::nullopt);
  auto asks = d.of("GET_STATUS");
  ASSERT_EQ(asks.size(), 5u);
  // The first ask comes more than a second after the LOAD at time zero. Each later one follows 1.0
  // to 1.2 s after the one before and takes the next request id.
  EXPECT_GT(asks[0].at, 1.0);
  for (std::size_t i = 1; i < asks.size(); ++i) {
    EXPECT_GT(asks[i].at - asks[i - 1].at, 1.0);
    EXPECT_LE(asks[i].at - asks[i - 1].at, 1.2 + 1e-9);
    EXPECT_EQ(asks[i].payload["requestId"], asks[i - 1].payload["requestId"].get<int>() + 1);
  }
  EXPECT_EQ(asks[0].to, "web-1");
  EXPECT_EQ(d.of("STOP").size(), 0u);  // the stop flag alone tells the device nothing
}

TEST(GoogleCastSession, EndingWithoutStoppingTheDevice) {
  struct Case {
    const char* what;
    std::function<void(Session&)> end;
  };
  // Both ways end the run and leave the device playing: no STOP is sent, and the status stays
  // "playing".
  const Case cases[] = {
      {"stop and keep playing", [](Session& s) { s.post(cast::cmd::StopKeep{}); }},
      {"the stop flag", [](Session& s) { s.in.stop->set(); }},
  };
  for (const Case& c : cases) {
    Session s;
    FakeDevice d;
    d.react = [&](FakeDevice& dev, const Sent& m) {
      good_device(dev, m);
      if (m.type() == "GET_STATUS") c.end(s);
    };
    EXPECT_EQ(s.run(d), std::nullopt) << c.what;
    EXPECT_EQ(d.of("STOP").size(), 0u) << c.what;
    EXPECT_EQ(s.status().state, "playing") << c.what;
  }
}

TEST(GoogleCastSession, StopWithTheLogOnRecordsWhatTheDeviceSaysAfterwards) {
  Session s;
  FakeDevice d;
  double stopped_at = 0;
  d.react = [&](FakeDevice& dev, const Sent& m) {
    good_device(dev, m);
    if (m.type() == "GET_STATUS" && d.of("GET_STATUS").size() == 1) s.post(cast::cmd::Stop{});
    // Only the app STOP to the receiver starts the wait. The device's IDLE report is queued at
    // that moment so that it can be checked in the log.
    if (m.type() == "STOP" && m.to == "receiver-0") {
      stopped_at = dev.now_s;
      dev.say("web-1", cast::ns_media,
              {{"type", "MEDIA_STATUS"}, {"status", {{{"mediaSessionId", 7}, {"playerState", "IDLE"}, {"idleReason", "CANCELLED"}}}}});
    }
  };
  EXPECT_EQ(s.run(d, /*logging=*/true), std::nullopt);
  // After the last STOP the session keeps reading for about 1.5 s before it returns.
  EXPECT_GE(d.now_s - stopped_at, 1.5);
  EXPECT_LE(d.now_s - stopped_at, 1.8);
  ASSERT_GE(d.log.size(), 4u);
  EXPECT_EQ(d.log[0], "to receiver-0 urn:x-cast:com.google.cast.tp.connection: {\"type\":\"CONNECT\"}");
  EXPECT_EQ(d.log[1], "to receiver-0 urn:x-cast:com.google.cast.receiver: {\"type\":\"LAUNCH\",\"appId\":\"CC1AD845\",\"requestId\":1}");
  // The device's payload was made by `json::dump`, which writes keys in sorted order, so this is
  // the text the device sent.
  EXPECT_EQ(d.log.back(),
            "from web-1 urn:x-cast:com.google.cast.media: "
            "{\"status\":[{\"idleReason\":\"CANCELLED\",\"mediaSessionId\":7,\"playerState\":\"IDLE\"}],"
            "\"type\":\"MEDIA_STATUS\"}");
  // Heartbeat frames are never written to the log in either direction.
  for (const std::string& line : d.log) EXPECT_EQ(line.find("heartbeat"), std::string::npos) << line;
}

TEST(GoogleCastSession, SubtitlesReloadAtTheCurrentPosition) {
  Session s;
  FakeDevice d;
  int loads = 0;
  d.react = [&](FakeDevice& dev, const Sent& m) {
    if (m.type() == "LAUNCH") good_device(dev, m);
    // Only the first LOAD is answered right away, with media session 7. Because it asked for
    // autoplay, the answer reports PLAYING.
    if (m.type() == "LOAD" && ++loads == 1) good_device(dev, m, 7);
    // The PAUSED report at 12.34 s is queued ahead of the subtitle command. It sets the position
    // and the paused state that the reload must use.
    if (m.type() == "GET_STATUS" && d.of("GET_STATUS").size() == 1) {
      // The user paused on the device at 12.34 s, then asked for other subtitles.
      dev.say("web-1", cast::ns_media,
              {{"type", "MEDIA_STATUS"}, {"requestId", 0},
               {"status", {{{"mediaSessionId", 7}, {"playerState", "PAUSED"}, {"currentTime", 12.34}}}}});
      s.post(cast::cmd::Subtitles{{{1, "English", "en", "sub0.vtt"}, {2, "Deutsch", "de", "sub1.vtt"}}, {2}});
    }
    // The old session 7 speaks while the second LOAD is outstanding. Its report must not be
    // adopted, so the Play posted here has no session to go to.
    if (m.type() == "LOAD" && loads == 2) {
      // Before its answer, the old session still reports: that must not be taken for ours.
      dev.say("web-1", cast::ns_media,
              {{"type", "MEDIA_STATUS"}, {"requestId", 0}, {"status", {{{"mediaSessionId", 7}, {"playerState", "PLAYING"}}}}});
      s.post(cast::cmd::Play{});
    }
    // This fires on the third status request, while the reload is still unanswered and no PLAY has
    // been sent. Only then does the reload get its answer, with session 8.
    if (m.type() == "GET_STATUS" && loads == 2 && d.of("PLAY").empty() && d.of("GET_STATUS").size() == 3) {
      // The late answer is built from the second LOAD. That LOAD had autoplay off, so session 8
      // starts PAUSED, and with no answer to the PLAY, "paused" is the final state.
      good_device(dev, d.of("LOAD")[1], 8);
      s.post(cast::cmd::Play{});
      s.post(cast::cmd::StopKeep{});
    }
  };
  EXPECT_EQ(s.run(d, /*logging=*/true), std::nullopt);
  auto loads_sent = d.of("LOAD");
  ASSERT_EQ(loads_sent.size(), 2u);
  const json& again = loads_sent[1].payload;
  EXPECT_EQ(again["autoplay"], false);
  EXPECT_EQ(again["currentTime"], 12.34);
  EXPECT_EQ(again["media"]["tracks"].size(), 2u);
  EXPECT_EQ(again["activeTrackIds"], json({2}));
  // One status request fell between the two LOADs and took the request id in between.
  EXPECT_EQ(again["requestId"], loads_sent[0].payload["requestId"].get<int>() + 2);
  // The log gives the position to one decimal place, so 12.34 s is written as 12.3.
  EXPECT_NE(std::find(d.log.begin(), d.log.end(), "loaded again at 12.3 s with 2 subtitle tracks"), d.log.end());
  // The PLAY posted while the re-LOAD was unanswered was dropped; the next one went to the new session.
  auto plays = d.of("PLAY");
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].payload["mediaSessionId"], 8);
  EXPECT_EQ(s.status().state, "paused");
}

TEST(GoogleCastSession, EndsAsTheDeviceSays) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, json>> said;  // namespace and payload, from web-1
    std::optional<std::string> error;
    const char* state;
    double after = 0;  // seconds the device waits before it speaks
  };
  // Builds a media report from session 7 with the given player state and idle reason.
  auto media = [](const char* state, const char* reason) {
    return json{{"type", "MEDIA_STATUS"}, {"status", {{{"mediaSessionId", 7}, {"playerState", state}, {"idleReason", reason}}}}};
  };
  json failed = {{"type", "LOAD_FAILED"}};
  json no_app = {{"type", "RECEIVER_STATUS"}, {"status", {{"applications", json::array()}}}};
  const Case cases[] = {
      {"the media finished", {{cast::ns_media, media("IDLE", "FINISHED")}}, std::nullopt, "ended"},
      {"the media failed", {{cast::ns_media, media("IDLE", "ERROR")}}, cast::could_not_play_text, "playing"},
      {"LOAD_FAILED", {{cast::ns_media, failed}}, cast::could_not_play_text, "playing"},
      {"LOAD_CANCELLED", {{cast::ns_media, {{"type", "LOAD_CANCELLED"}}}}, cast::could_not_play_text, "playing"},
      {"INVALID_REQUEST", {{cast::ns_media, {{"type", "INVALID_REQUEST"}}}}, cast::could_not_play_text, "playing"},
      {"the app closed its connection", {{cast::ns_connection, {{"type", "CLOSE"}}}}, std::nullopt, "ended"},
      {"the app left the device", {{cast::ns_receiver, no_app}}, std::nullopt, "ended", 6},
      {"an app list without ours soon after the launch is no end", {{cast::ns_receiver, no_app}, {cast::ns_media, failed}},
       cast::could_not_play_text, "playing"},
      {"LOAD_FAILED on another namespace is nothing", {{cast::ns_receiver, failed}, {cast::ns_media, media("IDLE", "FINISHED")}},
       std::nullopt, "ended"},
      {"a payload that is not JSON is nothing", {{cast::ns_media, "{\"type\":"}, {cast::ns_media, failed}},
       cast::could_not_play_text, "playing"},
  };
  for (const Case& c : cases) {
    Session s;
    FakeDevice d;
    bool said = false;
    d.react = [&](FakeDevice& dev, const Sent& m) {
      good_device(dev, m);
      // The device speaks once, at the first status request on or after `after` seconds.
      if (m.type() == "GET_STATUS" && dev.now_s >= c.after && !said) {
        said = true;
        for (const auto& [ns, payload] : c.said) {
          // A string is sent as raw payload text without going through JSON, which is how the
          // broken payload reaches the session.
          if (payload.is_string()) dev.inbox += cast::encode_frame({"web-1", "sender-0", ns, payload.get<std::string>()});
          else dev.say("web-1", ns.c_str(), payload);
        }
      }
    };
    EXPECT_EQ(s.run(d), c.error) << c.what;
    EXPECT_EQ(s.status().state, c.state) << c.what;
  }
}

TEST(GoogleCastSession, CloseFromTheReceiverIsNotTheAppsClose) {
  Session s;
  FakeDevice d;
  d.react = [&](FakeDevice& dev, const Sent& m) {
    good_device(dev, m);
    // The CLOSE comes from the receiver, not the app, so the session carries on. The second status
    // request then ends the run with StopKeep, and the state is still "playing".
    if (m.type() == "GET_STATUS" && d.of("GET_STATUS").size() == 1) dev.say("receiver-0", cast::ns_connection, {{"type", "CLOSE"}});
    if (m.type() == "GET_STATUS" && d.of("GET_STATUS").size() == 2) s.post(cast::cmd::StopKeep{});
  };
  EXPECT_EQ(s.run(d), std::nullopt);
  EXPECT_EQ(s.status().state, "playing");
}

TEST(GoogleCastSession, AnswersTheDevicesPingsToTheirSource) {
  Session s;
  FakeDevice d;
  d.react = [&](FakeDevice& dev, const Sent& m) {
    good_device(dev, m);
    if (m.type() == "LOAD") {
      dev.say("receiver-0", cast::ns_heartbeat, {{"type", "PING"}});
      dev.say("web-1", cast::ns_heartbeat, {{"type", "PING"}});
    }
    // The session's PONGs pass through `send`, so `react` sees them too. The run ends after both
    // have been sent.
    if (m.type() == "PONG" && d.of("PONG").size() == 2) s.post(cast::cmd::StopKeep{});
  };
  EXPECT_EQ(s.run(d), std::nullopt);
  auto pongs = d.of("PONG");
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0].to, "receiver-0");
  EXPECT_EQ(pongs[1].to, "web-1");
  EXPECT_EQ(pongs[1].ns, cast::ns_heartbeat);
}

TEST(GoogleCastSession, ABrokenChannelEndsWithItsError) {
  struct Case {
    const char* what;
    std::function<void(FakeDevice&)> breaks;
    std::string error;
  };
  platform::Received closed{platform::Received::closed, 0, ""};
  // A reset carries its own error text, which the run must return unchanged.
  platform::Received reset{platform::Received::failed, 0, "Connection reset by peer (os error 104)"};
  // Each case is named for what its bytes or outcome do to the channel. All of them start at the
  // first status request, when the media session is already running.
  const Case cases[] = {
      {"a field running past its frame", [](FakeDevice& d) { d.inbox += std::string("\0\0\0\2\x12\x05", 6); },
       cast::unreadable_text},
      {"a wire type we do not read", [](FakeDevice& d) { d.inbox += std::string("\0\0\0\1\x0D", 5); }, cast::unreadable_text},
      {"a frame above the cap", [](FakeDevice& d) { d.inbox += std::string("\0\x10\0\1", 4); }, cast::unreadable_text},
      {"the device hangs up", [&](FakeDevice& d) { d.next_receive = closed; }, cast::closed_text},
      {"the connection is reset", [&](FakeDevice& d) { d.next_receive = reset; }, reset.error},
      {"a send fails", [](FakeDevice& d) { d.send_error = "Broken pipe (os error 32)"; }, "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    Session s;
    FakeDevice d;
    d.react = [&](FakeDevice& dev, const Sent& m) {
      good_device(dev, m);
      if (m.type() == "GET_STATUS") c.breaks(dev);
    };
    EXPECT_EQ(s.run(d), c.error) << c.what;
  }
}

}  // namespace
