// The cast commands: what cast_start checks, in order; the one session; steering and stopping.
#include "cast/cast_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "cast/cast_state.h"
#include "commands/file_reading.h"
#include "unit/support.h"

namespace cast {
namespace {

using testing_support::answer_text;
using testing_support::run;
namespace fs = std::filesystem;

// Session threads that only keep what they were given, so the test can play the device.
struct Started {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SessionInput> inputs;
  SessionInput wait(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return inputs.size() >= n; });
    return inputs.at(n - 1);
  }
};

class CastCommandsTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    auto keep = [started = started](SessionInput in) {
      std::lock_guard lock(started->mu);
      started->inputs.push_back(std::move(in));
      started->cv.notify_all();
    };
    st.cast.facilities.dlna = keep;
    st.cast.facilities.google_cast = keep;
    st.cast.facilities.local_address = [](std::uint32_t) { return std::optional<std::uint32_t>(0x7F000001); };
    Device tv;
    tv.id = "dlna:uuid:tv";
    tv.name = "TV";
    tv.kind = "dlna";
    tv.host = "192.168.1.20";
    tv.port = 49152;
    Device far = tv;
    far.id = "dlna:uuid:far";
    far.host = "8.8.8.8";
    Device speaker = tv;
    speaker.id = "cast:speaker";
    speaker.name = "Speaker";
    speaker.kind = "cast";
    speaker.host = "10.0.0.9";
    remember_devices(st.cast.devices, {tv, far, speaker});
    fs::create_directories(path("music"));
    song = path("music/My song #1.mp3");
    testing_support::write_text(song, "ID3 and the rest");
  }

  fw::Json start_args(fw::Json changes) {
    fw::Json a = {{"device", "dlna:uuid:tv"}, {"path", nullptr}, {"kind", "audio/mpeg"}, {"title", "My song"},
                  {"at", 0},  {"entry", nullptr},         {"duration", nullptr}, {"subtitles", nullptr},
                  {"active", nullptr}};
    for (auto& [k, v] : changes.items()) a[k] = v;
    return a;
  }
  std::string start(fw::Json changes) { return answer_text(run("cast_start", start_args(std::move(changes)), st)); }
  std::string control(const std::string& action, double value) {
    return answer_text(run("cast_control", {{"action", action}, {"value", value}}, st));
  }
  std::string status() {
    fw::Reply r = run("cast_status", fw::Json::object(), st);
    return r.text.empty() ? answer_text(r) : r.text;  // written in its own key order
  }

  std::shared_ptr<Started> started = std::make_shared<Started>();
  std::string song;
};

TEST_F(CastCommandsTest, StartChecksItsRequestInOrder) {
  EXPECT_EQ(start({{"path", song}}), "error: That file was not opened in Vorn.");
  // With an entry the path is ignored: the missing store is the error then.
  EXPECT_EQ(start({{"path", song}, {"entry", "master.m3u8"}}), "error: Nothing has been made to cast.");
  vorn::allow_path(st.files.allowed, song);
  EXPECT_EQ(start({{"path", song}, {"device", "dlna:uuid:gone"}}), "error: That device is no longer on the network.");
  EXPECT_EQ(start({{"path", song}, {"device", "dlna:uuid:far"}}), "error: Vorn casts only to devices on the local network.");
  EXPECT_EQ(start({}), "error: Nothing to cast.");
  st.cast.facilities.local_address = [](std::uint32_t) { return std::optional<std::uint32_t>(); };
  EXPECT_EQ(start({{"path", song}}), "error: Vorn could not offer the file on this network.");
  EXPECT_EQ(status(), "null");

  EXPECT_EQ(start({{"subtitles", {{{"id", 1}, {"file", "sub1.vtt"}}}}}),
            "error: invalid args `subtitles` for command `cast_start`: missing field `name`");
  EXPECT_EQ(start({{"active", {1.5}}}),
            "error: invalid args `active` for command `cast_start`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(start({{"at", "0"}}), "error: invalid args `at` for command `cast_start`: invalid type: string \"0\", expected f64");
}

// A GET of an address the media server answers, through a real connection.
std::string fetch(const std::string& address) {
  std::smatch m;
  std::regex re(R"(http://127\.0\.0\.1:(\d+)(/.*))");
  if (!std::regex_match(address, m, re)) return "bad address " + address;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[1])));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "no connection";
  std::string request = "GET " + m[2].str() + " HTTP/1.1\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out.substr(out.find("\r\n\r\n") + 4);
}

// The file to cast: not allowed is the user's sentence; an allowed file whose canonical path
// cannot be had (gone between opening and naming it) is the system's own error.
TEST_F(CastCommandsTest, CastableFile) {
  auto answer = [&](const std::string& file, const vorn::FileHooks& hooks) {
    auto r = castable_file(st.files.allowed, file, hooks);
    if (auto* f = std::get_if<vorn::AllowedFile>(&r)) return "file " + f->canonical;
    return std::get<std::string>(r);
  };
  std::string other = path("music/other.mp3");
  testing_support::write_text(other, "ID3");
  vorn::allow_path(st.files.allowed, song);
  const vorn::FileHooks none, removes_it{.opened = [&] { fs::remove(song); }};
  EXPECT_EQ(answer(other, none), "That file was not opened in Vorn.");
  EXPECT_EQ(answer(path("music/missing.mp3"), none), "That file was not opened in Vorn.");
  EXPECT_EQ(answer(song, none), "file " + fs::canonical(song).string());
  EXPECT_EQ(answer(song, removes_it), "No such file or directory (os error 2)");
}

TEST_F(CastCommandsTest, OneSessionAtATime) {
  vorn::allow_path(st.files.allowed, song);
  ASSERT_EQ(start({{"path", song},
                   {"at", 12.5},
                   {"duration", 200},
                   {"subtitles", {{{"id", 7}, {"name", "English"}, {"file", "sub7.vtt"}, {"extra", true}}}},
                   {"active", {7}}}),
            "null");
  SessionInput first = started->wait(1);
  EXPECT_TRUE(std::regex_match(first.base_address, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)")))
      << first.base_address;
  EXPECT_EQ(first.media_address, first.base_address + "My_song__1.mp3");
  EXPECT_EQ(first.request.file, fs::canonical(song).string());
  EXPECT_DOUBLE_EQ(first.request.at, 12.5);
  EXPECT_DOUBLE_EQ(first.request.duration, 200);
  ASSERT_EQ(first.request.subtitles.size(), 1u);
  EXPECT_EQ(first.request.subtitles[0].language, "");
  EXPECT_EQ(first.request.active, std::vector<std::int64_t>{7});
  EXPECT_EQ(first.device.av_transport_control, "");
  EXPECT_EQ(fetch(first.media_address), "ID3 and the rest");
  EXPECT_EQ(status(),
            R"({"device":"dlna:uuid:tv","name":"TV","state":"connecting","time":0.0,"duration":0.0,"volume":-1.0,"muted":false,"error":""})");

  // Steering posts to the session; an unknown action posts nothing.
  EXPECT_EQ(control("mute", 0.5), "null");
  EXPECT_EQ(control("mute", 0), "null");
  EXPECT_EQ(control("seek", 42), "null");
  EXPECT_EQ(control("Play", 0), "error: unknown action");
  EXPECT_EQ(answer_text(run("cast_tracks", {{"active", {1, 2}}}, st)), "null");
  auto taken = first.commands->take_all();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_TRUE(std::get<cmd::Mute>(taken[0]).on);
  EXPECT_FALSE(std::get<cmd::Mute>(taken[1]).on);
  EXPECT_DOUBLE_EQ(std::get<cmd::Seek>(taken[2]).seconds, 42);
  EXPECT_EQ(std::get<cmd::Tracks>(taken[3]).active, (std::vector<std::int64_t>{1, 2}));

  // A second cast replaces the first, which is told to leave its device playing.
  ASSERT_EQ(start({{"device", "cast:speaker"}, {"path", song}}), "null");
  SessionInput second = started->wait(2);
  taken = first.commands->take_all();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::StopKeep>(taken[0]));
  EXPECT_TRUE(first.stop->is_set());
  EXPECT_NE(status().find(R"("device":"cast:speaker","name":"Speaker","state":"connecting")"), std::string::npos);

  // The session's thread ends: its last Status stays, and steering fails.
  second.status->update([](Status& s) { s.state = "ended"; });
  end_session(second, std::nullopt);
  EXPECT_NE(status().find(R"("state":"ended")"), std::string::npos);
  EXPECT_EQ(control("pause", 0), "error: sending on a closed channel");

  EXPECT_EQ(answer_text(run("cast_stop", {{"keep", false}}, st)), "null");
  EXPECT_EQ(status(), "null");
  EXPECT_EQ(control("pause", 0), "error: nothing is being cast");
  EXPECT_EQ(control("anything", 0), "error: nothing is being cast");
  EXPECT_EQ(answer_text(run("cast_tracks", {{"active", fw::Json::array()}}, st)), "error: nothing is being cast");
}

TEST_F(CastCommandsTest, APlainStopStopsTheDeviceAndALiveCastServesItsEntry) {
  ASSERT_EQ(answer_text(run("cast_live_open", {{"segments", 0}, {"first", 0}, {"audioOnly", false}}, st)), "null");
  ASSERT_EQ(answer_text(testing_support::run_call(
                "cast_live_put", testing_support::raw_call("#EXTM3U", {{"x-vorn-name", "master.m3u8"}}), st)),
            "null");
  ASSERT_EQ(start({{"entry", "master.m3u8"}, {"kind", "application/x-mpegurl"}, {"path", "/not/allowed"}}), "null");
  SessionInput in = started->wait(1);
  EXPECT_EQ(in.media_address, in.base_address + "master.m3u8");
  EXPECT_FALSE(in.request.file);
  EXPECT_EQ(fetch(in.media_address), "#EXTM3U");
  EXPECT_EQ(answer_text(run("cast_stop", {{"keep", false}}, st)), "null");
  auto taken = in.commands->take_all();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Stop>(taken[0]));
  EXPECT_TRUE(in.stop->is_set());
}

}  // namespace
}  // namespace cast
