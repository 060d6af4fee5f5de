// The cast media server: the rules it serves by, and a real server on the loopback address.
#include "cast/media_server.h"
#include "platform/opened_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "cast/http_head.h"
#include "platform/tcp_client.h"
#include "support/wait.h"
#include "unit/support.h"

namespace cast {
namespace {

using testing_support::TempDir;
using testing_support::wait_until;

// The piece a live store's reader waits for now, or "" when none.
std::string wanted(LiveStore& live) {
  std::lock_guard lock(live.wanted_mu);
  return live.wanted ? live.wanted->first : "";
}

TEST(MediaServer, Ranges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {"bytes=0-99", 1000, {{0, 99}}},
      {"bytes=-500", 1000, {{500, 999}}},
      {"bytes=-5000", 1000, {{0, 999}}},
      {"bytes=0-99999", 1000, {{0, 999}}},
      {"bytes=10-", 1000, {{10, 999}}},
      {"bytes= 5-6 , 9-10", 1000, {{5, 6}}},
      {"bytes=999-999", 1000, {{999, 999}}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-4", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=a-5", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"items=0-5", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.header, c.size);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(std::make_pair(got->start, got->end), *c.want) << c.header;
    }
  }
}

TEST(MediaServer, NamesAndTypes) {
  EXPECT_EQ(media_name("/music/My song (live) #2.mp3"), "My_song__live___2.mp3");
  EXPECT_EQ(media_name("/films/Ok-name_1.0.mkv"), "Ok-name_1.0.mkv");
  EXPECT_EQ(media_name("/films/Café.mp4"), "Caf_.mp4");  // one character, one underscore
  EXPECT_EQ(media_name(std::string("/films/\xff.mp4")), "_.mp4");
  EXPECT_EQ(media_name("/"), "media");
  struct Case {
    const char* name;
    bool audio_only;
    const char* type;
  } cases[] = {
      {"master.m3u8", false, "application/vnd.apple.mpegurl"}, {"SUB1.VTT", false, "text/vtt; charset=utf-8"},
      {"subtitles.srt", false, "application/x-subrip"},       {"s3.m4s", true, "audio/mp4"},
      {"init.mp4", false, "video/mp4"},                        {"film.MP4", true, "audio/mp4"},
      {"noext", false, "application/octet-stream"},            {"x.bin", false, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type(c.name, c.audio_only), c.type) << c.name;
  EXPECT_TRUE(media_peer_allowed(0x7F000001));
  EXPECT_TRUE(media_peer_allowed(0xC0A80102));
  EXPECT_FALSE(media_peer_allowed(0x08080808));
}

// A connection to the server on 127.0.0.1 from the loopback address `source`.
int connect_from(std::uint16_t port, std::uint32_t source = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection; everything the server sent until it closed. With
// `half_close` the request is followed by the end of our side of the stream.
std::string fetch(std::uint16_t port, const std::string& request, std::uint32_t source = INADDR_LOOPBACK,
                  bool half_close = false) {
  int fd = connect_from(port, source);
  if (fd < 0) return "no connection";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (half_close) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

std::string get(std::uint16_t port, const std::string& path, const std::string& headers = "") {
  return fetch(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
}

// The body of an answer; nothing when no whole head came.
std::string body_of(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

struct Server {
  std::shared_ptr<ServedMedia> media = std::make_shared<ServedMedia>();
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::uint16_t port = 0;
  void start(const MediaLimits& limits = {}) {
    auto listener = platform::TcpListener::bind(0x7F000001, nullptr);
    ASSERT_TRUE(listener);
    port = listener->port();
    start_media_server(std::move(*listener), media, stop, limits);
  }
  // The small text file the connection tests serve, under the token "t".
  void serve_hello(TempDir& dir) {
    media->kind = "text/plain";
    media->token = "t";
    media->file = dir.write("f.txt", "hello");
  }
  ~Server() { stop->set(); }
};

const std::string cors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges\r\n";

TEST(MediaServer, ServesTheFileByRangesUnderItsTokenOnly) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  Server s;
  s.media->kind = "audio/mpeg";
  s.media->token = "0123456789abcdef0123456789abcdef";
  s.media->file = dir.write("song.mp3", content);
  s.media->file_name = "song.mp3";
  s.start();
  const std::string base = "/" + s.media->token + "/";

  std::string whole = get(s.port, base + "anything-at-all");
  EXPECT_EQ(whole, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000\r\nAccept-Ranges: bytes\r\n" + cors +
                       "transferMode.dlna.org: Streaming\r\n"
                       "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
                       "Connection: close\r\n\r\n" + content);

  std::string tail = get(s.port, base + "song.mp3", "Range: bytes=-500\r\n");
  EXPECT_TRUE(tail.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_NE(tail.find("Content-Length: 500\r\n"), std::string::npos);
  EXPECT_NE(tail.find("\r\nContent-Range: bytes 500-999/1000\r\n"), std::string::npos);
  EXPECT_EQ(body_of(tail), content.substr(500));

  EXPECT_EQ(get(s.port, base + "x", "Range: bytes=1000-\r\n"),
            "HTTP/1.1 416 Range Not Satisfiable\r\n" + cors + "Content-Range: bytes */1000\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(get(s.port, base + "x", "Range: lines=1-2\r\n").starts_with("HTTP/1.1 416 "));

  std::string head = fetch(s.port, "HEAD " + base + "x HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));

  const std::string empty_answer = "\r\n" + cors + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // Only the whole token opens the file: not one that differs, is shorter or longer, or none.
  for (const char* path : {"/0123456789abcdef0123456789abcdee/song.mp3", "/song.mp3",
                           "/0123456789abcdef0123456789abcde/song.mp3", "/0/song.mp3",
                           "/0123456789abcdef0123456789abcdef0/song.mp3", "//x", "/", "//", "/?x=1"})
    EXPECT_EQ(get(s.port, path), "HTTP/1.1 403 Forbidden" + empty_answer) << path;
  EXPECT_EQ(fetch(s.port, "OPTIONS /no-token HTTP/1.1\r\n\r\n"), "HTTP/1.1 204 No Content" + empty_answer);
  EXPECT_EQ(fetch(s.port, "POST " + base + "x HTTP/1.1\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed" + empty_answer);
  // Heads that cannot be read get no answer at all.
  EXPECT_EQ(fetch(s.port, "GET /\xff\xfe HTTP/1.1\r\n\r\n"), "");
}

TEST(MediaServer, TheCastFileIsTheOneOpenedWhateverItsNameComesToMean) {
  TempDir dir;
  std::string path = dir.write("song.mp3", "THE SONG THE USER CHOSE");
  std::string other = dir.write("secret.txt", "NEVER ALLOWED");
  Server s;
  s.media->kind = "audio/mpeg";
  s.media->token = "t0k";
  s.media->file = path;
  s.media->file_name = "song.mp3";
  platform::SysError err;
  auto opened = platform::OpenedPath::open(path, &err);
  ASSERT_TRUE(opened);
  s.media->opened = std::make_shared<const platform::OpenedPath>(std::move(*opened));
  s.start();
  // The name now leads somewhere else; the device still gets the file the cast was allowed for.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(other, path);
  EXPECT_EQ(body_of(get(s.port, "/t0k/song.mp3")), "THE SONG THE USER CHOSE");
}

TEST(MediaServer, LivePiecesWaitedForSubtitlesLookedUpOnceCaptionsOnlyWhenStored) {
  TempDir dir;
  auto live = std::make_shared<LiveStore>();
  live->folder = dir.mkdir("live");
  live->segments = 3;
  Server s;
  s.media->kind = "video/mp4";
  s.media->token = "t0k";
  s.media->file = dir.write("film.mkv", "FILM");
  s.media->file_name = "film.mkv";
  s.media->live = live;
  s.start();

  EXPECT_TRUE(get(s.port, "/t0k/subtitles.srt").starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(body_of(get(s.port, "/t0k/film.mkv")), "FILM");
  EXPECT_EQ(get(s.port, "/t0k/film.mkv", "getcaptioninfo.sec: 1\r\n").find("CaptionInfo.sec"), std::string::npos);

  // A segment asked before it exists is waited for, and named as wanted meanwhile.
  auto pending = std::async(std::launch::async, [&] { return get(s.port, "/t0k/s1.m4s"); });
  ASSERT_TRUE(wait_until([&] { return wanted(*live) == "s1.m4s"; }));
  ASSERT_FALSE(put_piece(*live, "s1.m4s", platform::Bytes::copy_of(std::string_view("SEGMENT"))));
  std::string segment = pending.get();
  EXPECT_NE(segment.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_EQ(body_of(segment), "SEGMENT");

  ASSERT_FALSE(put_piece(*live, "subtitles.srt", platform::Bytes::copy_of(std::string_view("1\n"))));
  std::string captioned = get(s.port, "/t0k/film.mkv", "  GETCAPTIONINFO.SEC : 1\r\n");
  EXPECT_NE(captioned.find("\r\nCaptionInfo.sec: http://127.0.0.1:" + std::to_string(s.port) + "/t0k/subtitles.srt\r\n"),
            std::string::npos);
  EXPECT_TRUE(get(s.port, "/t0k/subtitles.srt").find("application/x-subrip") != std::string::npos);
}

TEST(MediaServer, TheEndlessStreamSendsThePiecesInOrderAndEndsWithTheCast) {
  TempDir dir;
  auto live = std::make_shared<LiveStore>();
  live->folder = dir.mkdir("live");
  live->segments = 3;
  live->first = 1;
  live->audio_only = true;
  Server s;
  s.media->token = "t";
  s.media->live = live;
  s.start();
  ASSERT_FALSE(put_piece(*live, "init.mp4", platform::Bytes::copy_of(std::string_view("I"))));
  ASSERT_FALSE(put_piece(*live, "s0.m4s", platform::Bytes::copy_of(std::string_view("0"))));
  ASSERT_FALSE(put_piece(*live, "s1.m4s", platform::Bytes::copy_of(std::string_view("1"))));
  auto stream = std::async(std::launch::async, [&] { return get(s.port, "/t/film.mp4", "Range: bytes=5-\r\n"); });
  // s2 is late: the stream waits for it, then ends after the last segment.
  ASSERT_TRUE(wait_until([&] { return wanted(*live) == "s2.m4s"; }));
  ASSERT_FALSE(put_piece(*live, "s2.m4s", platform::Bytes::copy_of(std::string_view("2"))));
  std::string got = stream.get();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/mp4\r\n" + cors +
                              "transferMode.dlna.org: Streaming\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=00;DLNA.ORG_CI=1;"));
  EXPECT_EQ(got.find("\r\nContent-Length:"), std::string::npos);
  EXPECT_EQ(body_of(got), "I12");

  // A stream waiting for a piece that never comes ends when the cast stops.
  live->segments = 5;
  auto waiting = std::async(std::launch::async, [&] { return get(s.port, "/t/film.mp4"); });
  ASSERT_TRUE(wait_until([&] { return wanted(*live) == "s3.m4s"; }));
  s.stop->set();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(body_of(waiting.get()), "I12");
}

// The request on a connection whose sender then ends its side of the stream.
TEST(MediaServer, AHeadCutShortIsNoRequest) {
  TempDir dir;
  Server s;
  s.serve_hello(dir);
  s.start();
  struct Case {
    const char* sent;
    bool answered;
  } cases[] = {
      {"GET /t/f.txt HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /t/f.txt HTTP/1.1\n\n", true},
      {"GET /t/f.txt HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /t/f.txt HTTP/1.1\r\n", false},
      {"GET /t/f.txt HTTP/1.1", false},
      {"OPTIONS /t/f.txt HTTP/1.1\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string got = fetch(s.port, c.sent, INADDR_LOOPBACK, true);
    if (c.answered) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << c.sent << got;
    } else {
      EXPECT_EQ(got, "") << c.sent;
    }
  }
}

TEST(MediaServer, SlotsAreKeptForTheDeviceAndLoopbackIsOnePeer) {
  const std::uint32_t device = 0x0A000002, other = 0x0A000003, third = 0x0A000004;
  MediaLimits limits;
  limits.connections = 8;
  limits.per_peer = 3;
  limits.kept_for_device = 3;
  limits.spare = 2;
  MediaSlots slots(device, limits);
  struct Step {
    std::uint32_t from;
    bool enters;
    bool short_after;  // the others' slots, after the step
  } steps[] = {
      {0x7F000001, true, false},
      {0x7F000002, true, false},
      {0x7F000003, true, false},
      {0x7F000004, false, false},  // every loopback address is one peer, and its share is used up
      {other, true, true},         // fewer than 2 of the others' 5 slots are left
      {other, true, true},
      {third, false, true},        // the others hold all of theirs
      {device, true, true},
      {device, true, true},
      {device, true, true},
      {device, false, true},       // its kept slots are used up
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(slots.enter(steps[i].from), steps[i].enters) << "step " << i;
    EXPECT_EQ(slots.short_of_slots(), steps[i].short_after) << "step " << i;
  }
  // A slot given back is free again, for the peer that held it or for another.
  slots.leave(0x7F000002);
  EXPECT_TRUE(slots.enter(third));
  EXPECT_FALSE(slots.enter(0x7F000005));
  slots.leave(other);
  EXPECT_TRUE(slots.enter(0x7F000009));
  EXPECT_TRUE(slots.is_device(device));
  EXPECT_FALSE(slots.is_device(other));
}

// While the slots of peers other than the device are short, a connection that has not sent a
// whole head is let go after a short while instead of the full head limit.
TEST(MediaServer, WhileSlotsAreShortIdleConnectionsAreHeldOnlyBriefly) {
  TempDir dir;
  Server s;
  s.serve_hello(dir);
  s.media->device = 0x0A000002;  // not this peer
  MediaLimits limits;
  limits.connections = 4;
  limits.per_peer = 4;
  limits.kept_for_device = 2;
  limits.spare = 2;  // short as soon as any of the others' two slots is taken
  limits.head = std::chrono::minutes(10);
  limits.head_when_short = std::chrono::milliseconds(200);
  s.start(limits);
  // Idle connections, each closed without an answer long before the head limit.
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(connect_from(s.port));
    ASSERT_GE(idle.back(), 0);
    ASSERT_EQ(platform::set_receive_timeout(idle.back(), std::chrono::seconds(60)), std::nullopt);
    send(idle.back(), "GET /t/f.txt HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  }
  for (int fd : idle) {
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "held while slots were short";
    close(fd);
  }
}

TEST(MediaServer, ConnectionsPerPeerAreCappedAndAStalledHeadDoesNotBlockOthers) {
  TempDir dir;
  Server s;
  s.serve_hello(dir);
  s.start();
  // Peers that open connections and never finish their heads.
  std::vector<int> idle;
  for (std::size_t i = 0; i < max_media_connections_per_peer; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    send(fd, "GET /t/f.txt HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // One more from the same peer is refused at once: closed without an answer. Connections are
  // taken in the order they came, so the idle ones were counted first. Any other loopback
  // address is the same local peer.
  EXPECT_EQ(get(s.port, "/t/f.txt"), "");
  EXPECT_EQ(fetch(s.port, "GET /t/f.txt HTTP/1.1\r\n\r\n", 0x7F000002), "");
  // Once they go, the server answers again.
  for (int fd : idle) close(fd);
  std::string answer;
  EXPECT_TRUE(wait_until([&] { return !(answer = get(s.port, "/t/f.txt")).empty(); }));
  EXPECT_EQ(body_of(answer), "hello");
}

// Whether the server closed the connection (rather than holding it) before the test's ceiling.
bool closed_by_server(int fd) {
  if (platform::set_receive_timeout(fd, std::chrono::seconds(60))) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;  // reset: closed with our bytes unread
  }
}

// Heads are held for as long as the limit allows; a head that outgrows its cap is let go at once.
TEST(MediaServer, AHeadPastItsCapIsLetGoAtOnce) {
  TempDir dir;
  Server s;
  s.serve_hello(dir);
  MediaLimits limits;
  limits.head = std::chrono::minutes(10);
  s.start(limits);

  std::string whole = "GET /t/f.txt HTTP/1.1\r\nX: ";
  whole += std::string(max_head_bytes - whole.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(whole.size(), max_head_bytes);
  EXPECT_EQ(body_of(fetch(s.port, whole)), "hello");

  int fd = connect_from(s.port);
  ASSERT_GE(fd, 0);
  std::string endless = "GET /t/f.txt HTTP/1.1\r\nX: " + std::string(max_head_bytes, 'a');
  ASSERT_EQ(send(fd, endless.data(), endless.size(), MSG_NOSIGNAL), static_cast<ssize_t>(endless.size()));
  EXPECT_TRUE(closed_by_server(fd)) << "a head past the cap was held";
  close(fd);
}

// However the shares are set, the server holds no more connections than its cap at once.
TEST(MediaServer, NoMoreConnectionsThanTheCapAtOnce) {
  // At the usual limits, with the device and many other peers asking for far more.
  MediaSlots slots(0x0A000002, MediaLimits{});
  std::size_t held = 0, device_held = 0;
  for (std::uint32_t peer = 0x0A000002; peer < 0x0A000002 + 10; ++peer)
    for (int i = 0; i < 20; ++i)
      if (slots.enter(peer)) ++(peer == 0x0A000002 ? device_held : held);
  EXPECT_EQ(device_held, media_slots_for_device);
  EXPECT_EQ(held + device_held, max_media_connections);

  // A real server whose device (this loopback peer) would be kept more than the cap.
  TempDir dir;
  Server s;
  s.serve_hello(dir);
  s.media->device = INADDR_LOOPBACK;
  MediaLimits limits;
  limits.connections = 3;
  limits.per_peer = 10;
  limits.kept_for_device = 10;
  limits.head = std::chrono::minutes(10);
  s.start(limits);
  std::vector<int> idle;
  for (std::size_t i = 0; i < limits.connections; ++i) {
    idle.push_back(connect_from(s.port));
    ASSERT_GE(idle.back(), 0);
    send(idle.back(), "GET /t/f.txt HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  }
  // Taken in the order they came: the idle ones hold every slot, and one more is closed unanswered.
  EXPECT_EQ(get(s.port, "/t/f.txt"), "");
  close(idle.back());
  idle.pop_back();
  std::string answer;
  EXPECT_TRUE(wait_until([&] { return !(answer = get(s.port, "/t/f.txt")).empty(); }));
  EXPECT_EQ(body_of(answer), "hello");
  for (int fd : idle) close(fd);
}

}  // namespace
}  // namespace cast
