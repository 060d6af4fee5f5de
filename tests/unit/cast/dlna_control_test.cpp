// DLNA control: the SOAP and DIDL-Lite texts byte for byte, the time formats, and the session
// against a fake renderer on a fake clock.
#include "cast/dlna_control.h"

#include <gtest/gtest.h>

#include <cmath>

namespace cast {
namespace {

TEST(DlnaControl, Times) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{3725.9, "1:02:05"}, {0, "0:00:00"}, {59.99, "0:00:59"}, {-5, "0:00:00"},
               {std::nan(""), "0:00:00"}, {36000, "10:00:00"}, {360000, "100:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(upnp_time(c.seconds), c.text) << c.seconds;
  struct Parse {
    const char* text;
    double seconds;
  } parses[] = {{"1:02:05.5", 3725.5}, {"00:00:07", 7}, {"NOT_IMPLEMENTED", 0}, {"", 0},
                {"0:x:10", 10},        {"90", 90},      {"1:2", 62},             {"-1:00:00", 0}};
  for (const auto& p : parses) EXPECT_DOUBLE_EQ(parse_upnp_time(p.text), p.seconds) << p.text;
}

TEST(DlnaControl, SoapEnvelopeByteForByte) {
  EXPECT_EQ(soap_envelope("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Play "
            "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID><Speed>1</Speed></u:Play>"
            "</s:Body></s:Envelope>");
}

TEST(DlnaControl, DidlLiteByteForByte) {
  CastRequest r;
  r.kind = "audio/mpeg";
  r.title = "Tom & Jerry <live>";
  EXPECT_EQ(didl_lite(r, "http://10.0.0.1:5000/tok/a.mp3?x=1&y=2", "http://10.0.0.1:5000/tok/"),
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:sec=\"http://www.sec.co.kr/\"><item id=\"0\" parentID=\"-1\" restricted=\"1\">"
            "<dc:title>Tom &amp; Jerry &lt;live&gt;</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\">http://10.0.0.1:5000/tok/a.mp3?x=1&amp;y=2</res>"
            "</item></DIDL-Lite>");

  r.kind = "video/mp4\" evil=\"1";  // the page's text cannot end the attribute
  r.title = "Film";
  r.entry = "film.mp4";
  r.subtitles = {Subtitle{1, "English", "en", "sub1.vtt"}};
  EXPECT_EQ(didl_lite(r, "http://10.0.0.1:5000/tok/film.mp4", "http://10.0.0.1:5000/tok/"),
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:sec=\"http://www.sec.co.kr/\"><item id=\"0\" parentID=\"-1\" restricted=\"1\">"
            "<dc:title>Film</dc:title><upnp:class>object.item.videoItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:video/mp4&quot; evil=&quot;1:DLNA.ORG_OP=00;DLNA.ORG_CI=1;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\">http://10.0.0.1:5000/tok/film.mp4</res>"
            "<sec:CaptionInfoEx sec:type=\"srt\">http://10.0.0.1:5000/tok/subtitles.srt</sec:CaptionInfoEx>"
            "<res protocolInfo=\"http-get:*:text/srt:*\">http://10.0.0.1:5000/tok/subtitles.srt</res>"
            "</item></DIDL-Lite>");
}

// A renderer that answers each action by a rule, on a clock that moves only when slept.
struct FakeRenderer {
  double clock = 0;
  std::vector<std::pair<double, std::string>> calls;  // (time, action)
  std::vector<HttpRequest> requests;
  std::function<std::variant<HttpAnswer, std::string>(const std::string& action, double now)> answer;

  DlnaIo io() {
    DlnaIo io;
    io.now = [this] { return clock; };
    io.sleep = [this](double s) { clock += s; };
    io.http = [this](const HttpRequest& r) -> std::variant<HttpAnswer, std::string> {
      std::string soap_action;
      for (const auto& [k, v] : r.headers)
        if (k == "SOAPAction") soap_action = v.substr(v.find('#') + 1, v.size() - v.find('#') - 2);
      calls.emplace_back(clock, soap_action);
      requests.push_back(r);
      return answer(soap_action, clock);
    };
    return io;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.second);
    return out;
  }
};

HttpAnswer ok(const std::string& body = "<ok/>") { return {200, body}; }
HttpAnswer transport(const char* state) {
  return {200, std::string("<s:Envelope><CurrentTransportState>") + state + "</CurrentTransportState></s:Envelope>"};
}

SessionInput input(bool rendering = true) {
  SessionInput in;
  in.commands = std::make_shared<CommandChannel>();
  in.device.id = "dlna:uuid:1";
  in.device.kind = "dlna";
  in.device.host = "10.0.0.5";
  in.device.av_transport_control = "http://10.0.0.5:49152/avt";
  if (rendering) in.device.rendering_control = "http://10.0.0.5:49152/rc";
  in.base_address = "http://10.0.0.1:4000/tok/";
  in.media_address = in.base_address + "a.mp3";
  in.request.kind = "audio/mpeg";
  in.request.title = "A";
  in.request.file = "/music/a.mp3";
  in.status = std::make_shared<SharedStatus>();
  in.stop = std::make_shared<StopFlag>();
  return in;
}

TEST(DlnaSession, PlaysToTheEndSeekingToTheStartPosition) {
  FakeRenderer r;
  std::vector<std::string> seen_states;
  SessionInput in = input();
  in.request.at = 90;
  r.answer = [&](const std::string& action, double now) -> std::variant<HttpAnswer, std::string> {
    if (action == "GetTransportInfo") {
      seen_states.push_back(in.status->copy().state);
      return transport(now < 4 ? "TRANSITIONING" : now < 8 ? "PLAYING" : "STOPPED");
    }
    if (action == "GetPositionInfo")
      return ok(now < 4 ? "<RelTime>0:00:00</RelTime><TrackDuration>0:00:00</TrackDuration>"
                        : "<RelTime>0:01:31</RelTime><TrackDuration>0:03:20.5</TrackDuration>");
    return ok();
  };
  DlnaIo io = r.io();
  EXPECT_EQ(dlna_session(in, io), std::nullopt);
  auto actions = r.actions();
  ASSERT_GE(actions.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 5),
            (std::vector<std::string>{"Stop", "SetAVTransportURI", "Play", "Seek", "GetTransportInfo"}));
  EXPECT_DOUBLE_EQ(r.calls[3].first, 1.5);  // the seek waits for the renderer to settle
  EXPECT_NE(r.requests[3].body.find("<Unit>REL_TIME</Unit><Target>0:01:30</Target>"), std::string::npos);
  EXPECT_EQ(seen_states.front(), "loading");
  EXPECT_NE(std::find(seen_states.begin(), seen_states.end(), "buffering"), seen_states.end());
  EXPECT_NE(std::find(seen_states.begin(), seen_states.end(), "playing"), seen_states.end());
  Status s = in.status->copy();
  EXPECT_EQ(s.state, "ended");
  EXPECT_DOUBLE_EQ(s.time, 91);
  EXPECT_DOUBLE_EQ(s.duration, 200.5);
  EXPECT_DOUBLE_EQ(s.volume, -1);  // never reported by this kind of device

  // The start: the media address and its escaped DIDL-Lite, escaped again in the envelope.
  const HttpRequest& set = r.requests[1];
  EXPECT_EQ(set.method, "POST");
  EXPECT_EQ(set.url, "http://10.0.0.5:49152/avt");
  EXPECT_EQ(set.limit, soap_limit);
  EXPECT_EQ(set.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/xml; charset=\"utf-8\""},
                             {"SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\""}}));
  EXPECT_NE(set.body.find("<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0"
                          "</InstanceID><CurrentURI>http://10.0.0.1:4000/tok/a.mp3</CurrentURI><CurrentURIMetaData>"
                          "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;"),
            std::string::npos);
}

TEST(DlnaSession, NoSeekNearTheStartOrOnALiveStream) {
  for (auto [at, live] : {std::pair{1.0, false}, std::pair{90.0, true}}) {
    FakeRenderer r;
    SessionInput in = input();
    in.request.at = at;
    if (live) in.request.entry = "film.mp4";
    r.answer = [](const std::string& action, double now) -> std::variant<HttpAnswer, std::string> {
      if (action == "GetTransportInfo") return transport(now < 2 ? "PLAYING" : "STOPPED");
      return ok();
    };
    DlnaIo io = r.io();
    EXPECT_EQ(dlna_session(in, io), std::nullopt);
    auto actions = r.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "Seek"), 0) << at;
  }
}

TEST(DlnaSession, FailuresEndTheCastWithTheirSentence) {
  struct Case {
    std::function<std::variant<HttpAnswer, std::string>(const std::string&, double)> answer;
    std::string error;
  } cases[] = {
      {[](const std::string& a, double) -> std::variant<HttpAnswer, std::string> {
         if (a == "SetAVTransportURI")
           return HttpAnswer{500, "<s:Fault><UPnPError><errorCode>714</errorCode><errorDescription> Illegal MIME-type "
                                  "</errorDescription></UPnPError></s:Fault>"};
         return ok();
       },
       "The device refused SetAVTransportURI: Illegal MIME-type"},
      {[](const std::string& a, double) -> std::variant<HttpAnswer, std::string> {
         if (a == "SetAVTransportURI") return HttpAnswer{500, "<errorDescription></errorDescription>"};
         return ok();
       },
       "The device refused SetAVTransportURI"},
      {[](const std::string& a, double) -> std::variant<HttpAnswer, std::string> {
         if (a == "Play") return std::string(device_timed_out_text);
         return ok();
       },
       device_timed_out_text},
      // Buffering for 25 s and then stopped, never having played.
      {[](const std::string& a, double now) -> std::variant<HttpAnswer, std::string> {
         if (a == "GetTransportInfo") return transport(now < 25 ? "TRANSITIONING" : "STOPPED");
         return ok();
       },
       did_not_play_text},
      // Gone after it started playing: the cast ends instead of polling for ever.
      {[](const std::string& a, double now) -> std::variant<HttpAnswer, std::string> {
         if (a == "GetTransportInfo" && now > 3) return std::string(device_unreachable_text) + "Connection refused";
         if (a == "GetTransportInfo") return transport("PLAYING");
         return ok();
       },
       renderer_silent_text},
      // Answering nonsense.
      {[](const std::string& a, double) -> std::variant<HttpAnswer, std::string> {
         if (a == "GetTransportInfo") return ok("<html>hello</html>");
         return ok();
       },
       renderer_silent_text},
  };
  for (const auto& c : cases) {
    FakeRenderer r;
    r.answer = c.answer;
    SessionInput in = input();
    DlnaIo io = r.io();
    EXPECT_EQ(dlna_session(in, io), c.error);
    EXPECT_LT(r.clock, 60);
  }
}

TEST(DlnaSession, CommandsReachTheRenderer) {
  FakeRenderer r;
  SessionInput in = input();
  int polls = 0;
  r.answer = [&](const std::string& action, double) -> std::variant<HttpAnswer, std::string> {
    if (action == "GetTransportInfo") {
      if (++polls == 1) {
        in.commands->post(cmd::Pause{});
        in.commands->post(cmd::Seek{3725.9});
        in.commands->post(cmd::Volume{0.555});
        in.commands->post(cmd::Volume{7});
        in.commands->post(cmd::Mute{true});
        in.commands->post(cmd::Tracks{{1}});
        in.commands->post(cmd::Play{});
      } else if (polls == 2) {
        in.commands->post(cmd::Stop{});
      }
      return transport("PLAYING");
    }
    return ok();
  };
  DlnaIo io = r.io();
  EXPECT_EQ(dlna_session(in, io), std::nullopt);
  std::vector<std::string> bodies;
  for (const auto& q : r.requests) bodies.push_back(q.body);
  auto has = [&](const std::string& part) {
    return std::any_of(bodies.begin(), bodies.end(), [&](const std::string& b) { return b.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("<u:Pause xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID></u:Pause>"));
  EXPECT_TRUE(has("<Unit>REL_TIME</Unit><Target>1:02:05</Target>"));
  EXPECT_TRUE(has("<u:SetVolume xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><InstanceID>0</InstanceID>"
                  "<Channel>Master</Channel><DesiredVolume>56</DesiredVolume></u:SetVolume>"));
  EXPECT_TRUE(has("<DesiredVolume>100</DesiredVolume>"));
  EXPECT_TRUE(has("<DesiredMute>1</DesiredMute>"));
  EXPECT_EQ(r.requests[r.requests.size() - 1].url, "http://10.0.0.5:49152/avt");
  EXPECT_EQ(r.actions().back(), "Stop");  // a plain stop stops the renderer
  EXPECT_EQ(in.status->copy().state, "playing");
  for (const auto& q : r.requests)
    if (q.body.find("RenderingControl") != std::string::npos) {
      EXPECT_EQ(q.url, "http://10.0.0.5:49152/rc");
    }
}

TEST(DlnaSession, KeepAndTheStopFlagLeaveTheRendererAloneAndNoRenderingControlMeansNoVolume) {
  for (int way = 0; way < 2; ++way) {
    FakeRenderer r;
    SessionInput in = input(false);
    int polls = 0;
    r.answer = [&](const std::string& action, double) -> std::variant<HttpAnswer, std::string> {
      if (action == "GetTransportInfo" && ++polls == 2) {
        in.commands->post(cmd::Volume{0.5});
        in.commands->post(cmd::Mute{false});
        if (way == 0) in.commands->post(cmd::StopKeep{});
        else in.stop->set();
      }
      return action == "GetTransportInfo" ? transport("PLAYING") : ok();
    };
    DlnaIo io = r.io();
    EXPECT_EQ(dlna_session(in, io), std::nullopt);
    auto actions = r.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "Stop"), 1) << way;  // only the one before the start
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "SetVolume"), 0);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "SetMute"), 0);
  }
}

// What a renderer reports as its position after a first, plain report of 0:00:05 of 0:10:00.
TEST(DlnaSession, PositionsAreKeptInRange) {
  const std::string long_number(400, '9');
  std::string many_parts;
  for (int i = 0; i < 300; ++i) many_parts += "59:";
  many_parts += "59";
  struct Case {
    std::string rel_time, duration;
    double time_want, duration_want;
  } cases[] = {
      {"0:00:07", "0:01:00", 7, 60},
      {long_number, long_number, 5, 600},        // beyond any number: not taken
      {"0:00:" + long_number, many_parts, 5, 600},
      {"NOT_IMPLEMENTED", "0:00:00", 0, 600},    // an unreadable part counts as 0; no length is no length
  };
  for (const auto& c : cases) {
    FakeRenderer r;
    SessionInput in = input();
    int reports = 0;
    r.answer = [&](const std::string& action, double) -> std::variant<HttpAnswer, std::string> {
      if (action == "GetTransportInfo") return transport(reports < 2 ? "PLAYING" : "STOPPED");
      if (action == "GetPositionInfo") {
        bool first = reports++ == 0;
        return ok("<RelTime>" + (first ? std::string("0:00:05") : c.rel_time) + "</RelTime><TrackDuration>" +
                  (first ? std::string("0:10:00") : c.duration) + "</TrackDuration>");
      }
      return ok();
    };
    DlnaIo io = r.io();
    EXPECT_EQ(dlna_session(in, io), std::nullopt);
    Status s = in.status->copy();
    EXPECT_EQ(s.state, "ended");
    EXPECT_DOUBLE_EQ(s.time, c.time_want) << c.rel_time;
    EXPECT_DOUBLE_EQ(s.duration, c.duration_want) << c.duration;
  }
}

TEST(DlnaSession, ControlAddressesOffTheLocalNetworkAreNotCalled) {
  FakeRenderer r;
  r.answer = [](const std::string&, double) -> std::variant<HttpAnswer, std::string> { return ok(); };
  DlnaIo io = r.io();
  for (const char* control : {"http://8.8.8.8/avt", "https://10.0.0.5/avt", "http://127.0.0.1/avt", "avt"}) {
    auto got = soap_call(io, control, "AVTransport", "Play", "");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "not on the local network");
  }
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace cast
