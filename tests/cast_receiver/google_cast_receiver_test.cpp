// The Google Cast client against a real receiver over loopback (TLS, castv2 framing), and that
// receiver checked first against castv2-client, a sender written by others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include <gtest/gtest.h>

#include "cast/google_cast.h"
#include "cast_receiver/receiver_harness.h"
#include "unit/support.h"

namespace {

using namespace std::chrono_literals;
using cast_test::json;

constexpr auto ceiling = 60s;

// One session thread, as cast_start starts it.
class RunningSession {
 public:
  RunningSession(const std::string& host, std::uint16_t port, cast::CastRequest request = plain_request()) {
    in.commands = std::make_shared<cast::CommandChannel>();
    in.status = std::make_shared<cast::SharedStatus>();
    in.stop = std::make_shared<cast::StopFlag>();
    in.device = {"cast:test", "Test receiver", "cast", "", host, port, false};
    in.base_address = "http://10.9.8.7:4567/0123456789abcdef0123456789abcdef/";
    in.media_address = in.base_address + "film.mp4";
    in.request = std::move(request);
    thread_ = std::thread([this, copy = in] {
      cast::run_google_cast_session(copy);
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  // A test that gave up early still ends its session, as the next cast_start would.
  ~RunningSession() {
    in.commands->post(cast::cmd::StopKeep{});
    in.stop->set();
    if (!ended(90s)) {
      ADD_FAILURE() << "the session thread never ended";
      std::abort();
    }
    thread_.join();
  }

  static cast::CastRequest plain_request() {
    cast::CastRequest r;
    r.kind = "video/mp4";
    r.title = "Film";
    return r;
  }

  void post(cast::CastCommand c) { ASSERT_TRUE(in.commands->post(std::move(c))); }
  cast::Status status() { return in.status->copy(); }
  bool wait_status(const std::function<bool(const cast::Status&)>& want, std::chrono::seconds limit = ceiling) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (want(status())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool wait_state(const std::string& state) {
    return wait_status([&](const cast::Status& s) { return s.state == state; });
  }
  bool ended(std::chrono::seconds limit = ceiling) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

  cast::SessionInput in;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

bool is_type(const json& m, const std::string& type) { return m["data"].is_object() && m["data"].value("type", "") == type; }

class CastReceiverTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  cast_test::Certificate cert = cast_test::make_certificate(dir.path(), /*expired=*/false);
};

TEST_F(CastReceiverTest, AnIndependentSenderLaunchesLoadsAndControlsIt) {
  cast_test::CastReceiver receiver(cert);
  cast_test::Child sender({"node", cast_test::receiver_dir() + "/check_sender.js", "127.0.0.1", std::to_string(receiver.port())});
  cast_test::LineReader out(sender.output());
  auto report = out.wait_for([](const std::string&) { return true; }, ceiling);
  ASSERT_TRUE(report);
  json r = json::parse(*report);
  ASSERT_TRUE(r["ok"].get<bool>()) << *report;
  json want = {{"transportId", "web-1"},
               {"loaded", {{"state", "PLAYING"}, {"time", 4}, {"contentId", "http://10.0.0.2:8000/t/film.mp4"}}},
               {"paused", "PAUSED"}, {"played", "PLAYING"}, {"seeked", 42.5}, {"status", "PLAYING"},
               {"volume", 0.25}, {"stopped", 0}};
  EXPECT_EQ(r["seen"], want);
  EXPECT_EQ(sender.wait_exit(ceiling), 0);
}

TEST_F(CastReceiverTest, LoadsPlaysPausesSeeksAndStops) {
  // An expired self-signed certificate, as old devices present.
  cast_test::Certificate old = cast_test::make_certificate(dir.path(), /*expired=*/true);
  cast_test::CastReceiver receiver(old);
  cast::CastRequest request = RunningSession::plain_request();
  request.at = 4;
  request.subtitles = {{1, "English", "en", "sub0.vtt"}};
  request.active = {1};
  RunningSession s("127.0.0.1", receiver.port(), request);

  ASSERT_TRUE(s.wait_status([](const cast::Status& st) { return st.state == "playing" && st.volume == 0.5; }));
  auto launch = receiver.wait_for_type("LAUNCH");
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["data"], json({{"type", "LAUNCH"}, {"appId", "CC1AD845"}, {"requestId", 1}}));
  auto load = receiver.wait_for_type("LOAD");
  ASSERT_TRUE(load);
  EXPECT_EQ((*load)["destination"], "web-1");
  EXPECT_EQ((*load)["source"], "sender-0");
  const json& l = (*load)["data"];
  EXPECT_EQ(l["requestId"], 11);
  EXPECT_EQ(l["currentTime"], 4.0);
  EXPECT_EQ(l["media"]["contentUrl"], s.in.media_address);
  EXPECT_EQ(l["media"]["tracks"][0]["trackContentId"], s.in.base_address + "sub0.vtt");
  EXPECT_EQ(l["activeTrackIds"], json({1}));

  s.post(cast::cmd::Pause{});
  ASSERT_TRUE(s.wait_state("paused"));
  s.post(cast::cmd::Play{});
  ASSERT_TRUE(s.wait_state("playing"));
  s.post(cast::cmd::Seek{42.5});
  ASSERT_TRUE(s.wait_status([](const cast::Status& st) { return st.time == 42.5; }));
  s.post(cast::cmd::Volume{0.25});
  ASSERT_TRUE(s.wait_status([](const cast::Status& st) { return st.volume == 0.25 && !st.muted; }));
  s.post(cast::cmd::Mute{true});
  ASSERT_TRUE(s.wait_status([](const cast::Status& st) { return st.muted; }));
  s.post(cast::cmd::Tracks{{}});
  auto tracks = receiver.wait_for_type("EDIT_TRACKS_INFO");
  ASSERT_TRUE(tracks);
  EXPECT_EQ((*tracks)["data"]["activeTrackIds"], json::array());
  EXPECT_EQ((*tracks)["data"]["mediaSessionId"], 1);

  // New subtitles load the media again where it is, into a new media session.
  s.post(cast::cmd::Subtitles{{{1, "English", "en", "sub0.vtt"}, {2, "Deutsch", "", "sub1.vtt"}}, {2}});
  auto again = receiver.wait_for_message([](const json& m) { return is_type(m, "LOAD") && m["data"]["requestId"] != 11; });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["data"]["currentTime"], 42.5);
  EXPECT_EQ((*again)["data"]["autoplay"], true);
  EXPECT_EQ((*again)["data"]["media"]["tracks"][1]["language"], "und");
  EXPECT_EQ((*again)["data"]["activeTrackIds"], json({2}));
  // Commands reach the new session once its answer is read; until then they are dropped.
  auto in_new_session = [](const json& m) { return is_type(m, "PAUSE") && m["data"]["mediaSessionId"] == 2; };
  std::optional<json> paused;
  for (int i = 0; i < 30 && !paused; ++i) {
    s.post(cast::cmd::Pause{});
    paused = receiver.wait_for_message(in_new_session, 2s);
  }
  ASSERT_TRUE(paused);
  ASSERT_TRUE(s.wait_state("paused"));

  s.post(cast::cmd::Stop{});
  ASSERT_TRUE(s.ended());
  ASSERT_TRUE(receiver.wait_for_message([](const json& m) { return is_type(m, "STOP") && m["destination"] == "receiver-0"; }));
  auto stops = receiver.received();
  std::vector<json> stop;
  for (const json& m : stops)
    if (is_type(m, "STOP")) stop.push_back(m);
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[0]["destination"], "web-1");
  EXPECT_EQ(stop[0]["data"]["mediaSessionId"], 2);
  EXPECT_EQ(stop[1]["destination"], "receiver-0");
  EXPECT_EQ(stop[1]["data"]["requestId"], stop[0]["data"]["requestId"].get<int>() + 1);
  auto st = s.status();
  EXPECT_EQ(st.state, "idle");
  EXPECT_EQ(st.error, "");
  EXPECT_TRUE(s.in.stop->is_set());
  EXPECT_TRUE(receiver.wait_for_event("disconnected"));
}

TEST_F(CastReceiverTest, StopAndKeepLeavesThePlayerPlaying) {
  cast_test::CastReceiver receiver(cert);
  RunningSession s("127.0.0.1", receiver.port());
  ASSERT_TRUE(s.wait_state("playing"));
  s.post(cast::cmd::StopKeep{});
  ASSERT_TRUE(s.ended());
  ASSERT_TRUE(receiver.wait_for_event("disconnected"));
  EXPECT_EQ(receiver.count_type("STOP"), 0u);
  EXPECT_EQ(s.status().state, "idle");
}

TEST_F(CastReceiverTest, WhatTheDeviceDoesEndsTheCast) {
  struct Case {
    const char* act;
    const char* state;
    std::string error;
  };
  const Case cases[] = {
      {"finish", "ended", ""},
      {"quit-app", "ended", ""},
      {"malformed", "failed", cast::unreadable_text},
      {"huge", "failed", cast::unreadable_text},
      {"hangup", "failed", cast::closed_text},
  };
  for (const Case& c : cases) {
    cast_test::CastReceiver receiver(cert);
    RunningSession s("127.0.0.1", receiver.port());
    ASSERT_TRUE(s.wait_state("playing")) << c.act;
    // The player going away counts only after the launch has had its 5 s; the first PING
    // goes out after them.
    if (std::string(c.act) == "quit-app") {
      ASSERT_TRUE(receiver.wait_for_type("PING")) << c.act;
    }
    receiver.act(c.act);
    ASSERT_TRUE(s.ended()) << c.act;
    EXPECT_EQ(s.status().state, c.state) << c.act;
    EXPECT_EQ(s.status().error, c.error) << c.act;
  }
}

TEST_F(CastReceiverTest, AReceiverThatNeverListsThePlayerIsGivenUp) {
  cast_test::CastReceiver receiver(cert, {"--no-app"});
  RunningSession s("127.0.0.1", receiver.port());
  ASSERT_TRUE(s.ended(90s));
  EXPECT_EQ(s.status().state, "failed");
  EXPECT_EQ(s.status().error, cast::no_media_player_text);
  EXPECT_GE(receiver.count_type("PING"), 4u);
  EXPECT_EQ(receiver.count_type("LOAD"), 0u);
}

// Silent from the handshake on: the player never started, and that is what the user is told.
TEST_F(CastReceiverTest, AReceiverThatNeverSpeaksIsGivenUpAsNotStartingThePlayer) {
  cast_test::CastReceiver receiver(cert, {"--silent"});
  RunningSession s("127.0.0.1", receiver.port());
  ASSERT_TRUE(s.ended(90s));
  EXPECT_EQ(s.status().error, cast::no_media_player_text);
  EXPECT_GE(receiver.count_type("PING"), 4u);
}

// A listening TCP socket on loopback that never accepts; the kernel still completes connections.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST(GoogleCastReach, DevicesThatCannotBeReached) {
  std::uint16_t closed_port;
  { closed_port = Listener().port; }
  Listener mute;
  Listener plain;
  // Answers like a web server instead of TLS.
  std::thread web([&] {
    int c = accept(plain.fd, nullptr, nullptr);
    std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, answer.data(), answer.size());
    shutdown(c, SHUT_WR);
    char buf[1024];
    while (read(c, buf, sizeof buf) > 0) {
    }
    close(c);
  });
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;  // a text that ends in "*" is a prefix
  };
  const Case cases[] = {
      {"fe80::1", 8009, "bad address"},
      {"cast.local", 8009, "bad address"},
      {"127.0.0.1", closed_port, "Could not reach the device: Connection refused (os error 111)"},
      {"127.0.0.1", plain.port, "Could not reach the device: *"},
      {"127.0.0.1", mute.port, "Could not reach the device: Connection timed out (os error 110)"},
  };
  for (const Case& c : cases) {
    RunningSession s(c.host, c.port);
    ASSERT_TRUE(s.ended()) << c.host << ":" << c.port;
    auto st = s.status();
    EXPECT_EQ(st.state, "failed");
    if (c.error.back() == '*') {
      EXPECT_EQ(st.error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << st.error;
      EXPECT_GT(st.error.size(), c.error.size()) << st.error;
    } else {
      EXPECT_EQ(st.error, c.error);
    }
    EXPECT_TRUE(s.in.stop->is_set());
  }
  web.join();
}

}  // namespace
