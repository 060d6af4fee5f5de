// The media address and its handler: range rules, statuses, headers, and the one whole answer
// the web view gets for a range, filled from 4 MiB pieces.
#include "commands/media_scheme.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/arguments.h"
#include "host/host_state.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The byte at `offset` of every test file, so that any slice can be checked.
std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 31 + offset / 4099) & 0xFF); }

// Each test writes its files in a fresh temporary folder. The allowed set lives in state_, which
// only make() and explicit allow calls fill.
class MediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file is filled with the byte_at pattern, so any slice of it can be checked. With allow
  // false the file is not registered and serves as a file that was not opened.
  std::string make(const std::string& name, std::uint64_t size, bool allow = true) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (std::uint64_t done = 0; done < size;) {
      // Files are written in 1 MiB blocks (1 << 20), so large test files never need a buffer of
      // their full size.
      std::uint64_t n = std::min<std::uint64_t>(size - done, 1 << 20);
      block.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) block[i] = static_cast<char>(byte_at(done + i));
      out.write(block.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    out.close();
    if (allow) allow_path(state_.files.allowed, path);
    return path;
  }

  // The whole path becomes a single percent-encoded segment after one leading slash, which is the
  // form serve_media expects.
  MediaAnswer serve(const std::string& path, std::optional<std::string> range = std::nullopt) {
    return serve_media(state_.files.allowed, {"/" + percent_encode(path), std::move(range)});
  }

  // Only every 997th byte and the last byte are compared, which keeps checks of 10 MiB bodies
  // fast. An empty body passes.
  static bool body_is_slice(const platform::Bytes& body, std::uint64_t first) {
    for (std::size_t i = 0; i < body.size(); i += 997)
      if (body.data()[i] != byte_at(first + i)) return false;
    return body.empty() || body.data()[body.size() - 1] == byte_at(first + body.size() - 1);
  }

  std::string dir_;
  HostState state_;
};

using testing_support::MiB;

TEST_F(MediaScheme, RangeRules) {
  struct Case {
    std::uint64_t size;
    std::optional<std::string> range;
    int status;
    std::string content_range;  // "" for none
    std::uint64_t first, count;
  };
  // A range is capped at one 4 MiB piece: "bytes=1000-8000000" ends at 1000 + 4194304 - 1 =
  // 4195303. With no range, a 10 MiB file also gives 206 and the first piece, but a file of
  // exactly 4 MiB gives 200. "-0" gives the last byte. A start at or past the end, and any
  // malformed header, give the whole file with 200. Only an end before the start gives 416. Of
  // several ranges, only the first is used.
  const Case cases[] = {
      {10 * MiB, "bytes=0-", 206, "bytes 0-4194303/10485760", 0, 4 * MiB},
      {10 * MiB, std::nullopt, 206, "bytes 0-4194303/10485760", 0, 4 * MiB},
      {10 * MiB, "bytes=1000-8000000", 206, "bytes 1000-4195303/10485760", 1000, 4 * MiB},
      {10 * MiB, "bytes=9000000-", 206, "bytes 9000000-10485759/10485760", 9000000, 1485760},
      {4 * MiB, std::nullopt, 200, "", 0, 4 * MiB},
      {1000, "bytes=-500", 206, "bytes 500-999/1000", 500, 500},
      {1000, "bytes=-0", 206, "bytes 999-999/1000", 999, 1},
      {1000, "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=5000-", 200, "", 0, 1000},
      {1000, "bytes=1000-", 200, "", 0, 1000},
      {1000, "bytes=100-50", 416, "bytes */1000", 0, 0},
      {1000, "bytes=0-10, 20-30", 206, "bytes 0-10/1000", 0, 11},
      {1000, "bytes= 10-20 ", 206, "bytes 10-20/1000", 10, 11},
      {1000, "bytes=10-99999", 206, "bytes 10-999/1000", 10, 990},
      {1000, "items=0-10", 200, "", 0, 1000},
      {1000, "Bytes=0-10", 200, "", 0, 1000},
      {1000, "bytes=x-10", 200, "", 0, 1000},
      {1000, "bytes=0-y", 200, "", 0, 1000},
      {1000, "bytes=10", 200, "", 0, 1000},
      {1000, "bytes=-", 200, "", 0, 1000},
      {1000, "bytes=0-10\x01", 200, "", 0, 1000},
      {0, std::nullopt, 200, "", 0, 0},
      {0, "bytes=0-", 200, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.range.value_or("(no range)"));
    std::string path = make("f" + std::to_string(c.size) + ".wav", c.size);
    MediaAnswer a = serve(path, c.range);
    EXPECT_EQ(a.status, c.status);
    // header returns null when the header is absent, and that is compared as "".
    const std::string* cr = a.header("Content-Range");
    EXPECT_EQ(cr ? *cr : "", c.content_range);
    EXPECT_EQ(a.body.size(), c.count);
    EXPECT_TRUE(body_is_slice(a.body, c.first));
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(*a.header("Content-Type"), "audio/wav");
      EXPECT_EQ(*a.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(*a.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(*a.header("Content-Length"), std::to_string(c.count));
    } else {
      // A 416 answer carries only Content-Range, naming the total size after "*".
      EXPECT_EQ(a.headers.size(), 1u);  // Content-Range alone
    }
  }
}

// An allowed file reached through extra slashes, dot segments or a link gives 200. Anything that
// resolves outside the allowed set gives 403, including a missing file and a malformed escape such
// as "%4". An allowed socket gives 404, an allowed folder gives 500, and an empty or all-slash
// path gives 400.
TEST_F(MediaScheme, StatusesOfAddressesAndFiles) {
  std::string allowed = make("sub/allowed.mp3", 100);
  std::string other = make("other.mp3", 100, false);
  std::string gone = make("gone.mp3", 100);
  fs::remove(gone);
  fs::create_symlink(other, dir_ + "/link-to-other.mp3");
  fs::create_symlink(allowed, dir_ + "/link-to-allowed.mp3");
  // Allowed, but not a file that can be opened (a socket) or read (a folder).
  std::string socket_path = dir_ + "/sock";
  // Binding a Unix socket creates a filesystem node at socket_path. That node exists and can be
  // allowed, but cannot be opened as a file.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  allow_path(state_.files.allowed, socket_path);
  // The sub folder itself is allowed, so that reading it as a file reaches the 500 case.
  allow_canonical(state_.files.allowed, dir_ + "/sub");

  struct Case {
    std::string address_path;
    int status;
  };
  const Case cases[] = {
      {"", 400},
      {"/", 400},
      {"///", 400},
      {"/" + percent_encode(allowed), 200},
      {"//" + percent_encode(allowed), 200},
      {"/" + percent_encode(dir_ + "/sub/../sub/./allowed.mp3"), 200},
      {"/" + percent_encode(dir_ + "/link-to-allowed.mp3"), 200},
      {"/" + percent_encode(other), 403},
      {"/" + percent_encode(dir_ + "/sub/../other.mp3"), 403},
      {"/" + percent_encode(dir_ + "/link-to-other.mp3"), 403},
      {"/" + percent_encode(gone), 403},
      {"/" + percent_encode(allowed) + "%4", 403},
      {"/" + percent_encode(socket_path), 404},
      {"/" + percent_encode(dir_ + "/sub"), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address_path);
    MediaAnswer a = serve_media(state_.files.allowed, {c.address_path, std::nullopt});
    EXPECT_EQ(a.status, c.status);
    // Error answers carry no headers and no body at all.
    if (c.status >= 400) {
      EXPECT_TRUE(a.headers.empty());
      EXPECT_TRUE(a.body.empty());
    }
  }
  close(sock);
}

// Only the last extension of the last path component counts, in any case. A name with no
// extension, an extension only in a folder name, or an unknown last extension gives
// application/octet-stream.
TEST(MediaType, ByExtensionOfTheLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/song.mp3", "audio/mpeg"},     {"/a/song.M4A", "audio/mp4"},   {"/a/x.aac", "audio/aac"},
      {"/a/x.wav", "audio/wav"},         {"/a/x.flac", "audio/flac"},    {"/a/x.ogg", "audio/ogg"},
      {"/a/x.oga", "audio/ogg"},         {"/a/x.opus", "audio/ogg"},     {"/a/x.weba", "audio/webm"},
      {"/a/FILM.MP4", "video/mp4"},      {"/a/x.m4v", "video/mp4"},      {"/a/x.mov", "video/mp4"},
      {"/a/x.webm", "video/webm"},       {"/a/x.ogv", "video/ogg"},      {"/a/noext", "application/octet-stream"},
      {"/a.mp3/noext", "application/octet-stream"}, {"/a/x.tar.gz", "application/octet-stream"},
      {"/a/x.mp3.txt", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type(path), type) << path;
}

// Every byte outside A–Z, a–z, 0–9 and "-._~" is encoded, including '/', '%' and each byte of
// UTF-8 text. The path therefore stays one segment after the origin, and a literal "%41" decodes
// back unchanged.
TEST(PercentEncode, EncodesAllButUnreservedAndRoundTrips) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("/a b/c:d\\e?f#g%h+"), "%2Fa%20b%2Fc%3Ad%5Ce%3Ff%23g%25h%2B");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(media_url("/x y"), "http://vorodider.orovozevo/%2Fx%20y");
  EXPECT_EQ(media_origin(), "http://vorodider.orovozevo");
  for (std::string path : {"/home/ana/Música/01 – Señor.flac", "/tmp/a b/c  d.mp3", "/tmp/日本語/歌.ogg",
                           "/tmp/%41 literally.wav", "/tmp/emoji 🎵.opus"}) {
    std::string url = media_url(path);
    std::string after = url.substr(media_origin().size() + 1);
    EXPECT_EQ(after.find('/'), std::string::npos) << url;
    EXPECT_EQ(percent_decode(after), path);
  }
}

// The command returns the address of the canonical path, so "./" in the argument does not change
// it. A file that was never allowed gets an error reply instead.
TEST_F(MediaScheme, MediaUrlCommand) {
  std::string path = make("Canción de prueba.flac", 10);
  auto call = [&](const std::string& p) {
    fw::Call c;
    c.name = "media_url";
    c.args = {{"path", p}};
    return cmd_media_url(c, state_.files);
  };
  fw::Reply spelled = call(dir_ + "/./Canción de prueba.flac");
  ASSERT_EQ(spelled.kind, fw::Reply::Kind::json);
  std::string canonical = fs::canonical(path).string();
  EXPECT_EQ(spelled.value, media_url(canonical));
  // The address leads back to the file.
  std::string url = spelled.value;
  // media_origin() has no trailing slash, so the rest of the address begins with the "/" that
  // serve_media expects.
  EXPECT_EQ(serve_media(state_.files.allowed, {url.substr(media_origin().size()), std::nullopt}).status, 200);

  fw::Reply refused = call(make("not-opened.mp3", 10, false));
  EXPECT_EQ(refused.kind, fw::Reply::Kind::error);
  EXPECT_EQ(refused.error, "That file was not opened by you.");
}

// What the web view receives for one request: the head and every body piece, as it pulls them.
struct Received {
  fw::SchemeResponse response;
  // Holds either the inline body or all pieces joined in the order they were pulled.
  std::string body;
};

// The range is sent under the lowercase "range" header name. Without next_piece the whole body is
// inline. Otherwise pieces are pulled until next_piece returns false, and each piece must be no
// larger than media_piece_limit.
Received receive(Allowed& allowed, const std::string& path, std::optional<std::string> range) {
  fw::SchemeRequest req;
  req.path = "/" + percent_encode(path);
  if (range) req.headers.emplace_back("range", *range);
  Received r{answer_media_request(allowed, req), {}};
  if (!r.response.next_piece) {
    r.body.assign(r.response.body.view());
    return r;
  }
  // The piece filled on the call that returns false is still appended, so a final short piece is
  // not lost.
  for (bool more = true; more;) {
    platform::Bytes piece;
    more = r.response.next_piece(piece);
    EXPECT_LE(piece.size(), media_piece_limit);
    r.body.append(piece.view());
  }
  return r;
}

// Returns the first header with exactly this name, or "" when there is none.
std::string header_of(const fw::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Unlike serve_media, one response covers the whole requested range and is handed over in pieces.
// For example, "bytes=100-9000000" gives 9000000 - 100 + 1 = 8999901 bytes, and the suffix "-10"
// starts at 10485883 - 10 = 10485873.
TEST_F(MediaScheme, WebViewGetsOneAnswerForTheWholeRange) {
  const std::uint64_t size = 10 * MiB + 123;
  std::string path = make("long.webm", size);
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string content_range;
    std::uint64_t first, count;
  };
  const Case cases[] = {
      {std::nullopt, 200, "", 0, size},
      {"bytes=0-", 206, "bytes 0-10485882/10485883", 0, size},
      {"bytes=5000000-", 206, "bytes 5000000-10485882/10485883", 5000000, size - 5000000},
      {"bytes=100-9000000", 206, "bytes 100-9000000/10485883", 100, 8999901},
      {"bytes=100-199", 206, "bytes 100-199/10485883", 100, 100},
      {"bytes=-10", 206, "bytes 10485873-10485882/10485883", size - 10, 10},
      {"bytes=9-1", 416, "bytes */10485883", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.value_or("(no range)"));
    Received r = receive(state_.files.allowed, path, c.range);
    EXPECT_EQ(r.response.status, c.status);
    EXPECT_EQ(header_of(r.response, "Content-Range"), c.content_range);
    // The response sets length, and Content-Length is left out of the headers it carries itself.
    EXPECT_EQ(header_of(r.response, "Content-Length"), "");  // the framework writes it
    if (r.response.next_piece) {
      EXPECT_EQ(r.response.length, c.count);
    }
    ASSERT_EQ(r.body.size(), c.count);
    platform::Bytes copy = platform::Bytes::copy_of(r.body);
    EXPECT_TRUE(body_is_slice(copy, c.first));
    if (c.status != 416) {
      EXPECT_EQ(header_of(r.response, "Content-Type"), "video/webm");
    }
  }
  // A file that was never allowed, and does not exist, is refused with 403.
  EXPECT_EQ(receive(state_.files.allowed, dir_ + "/nothing.webm", std::nullopt).response.status, 403);
}

// The first piece is taken at the full length of 10 MiB. The file is then cut to 5 MiB, and the
// later pieces stop at the new end.
TEST_F(MediaScheme, BodyStopsWhereTheFileNoLongerGoes) {
  std::string path = make("shrinks.mp4", 10 * MiB);
  fw::SchemeRequest req;
  req.path = "/" + percent_encode(path);
  fw::SchemeResponse r = answer_media_request(state_.files.allowed, req);
  ASSERT_TRUE(r.next_piece);
  EXPECT_EQ(r.length, 10 * MiB);
  platform::Bytes piece;
  EXPECT_TRUE(r.next_piece(piece));
  EXPECT_EQ(piece.size(), 4 * MiB);
  fs::resize_file(path, 5 * MiB);
  std::uint64_t total = piece.size();
  for (bool more = true; more;) {
    platform::Bytes next;
    more = r.next_piece(next);
    total += next.size();
  }
  // The pieces add up to 4 MiB plus the 1 MiB left after the cut, which is less than the 10 MiB
  // length declared.
  EXPECT_EQ(total, 5 * MiB);  // short of the length: the framework fails the load
}

}  // namespace
}  // namespace vorn
