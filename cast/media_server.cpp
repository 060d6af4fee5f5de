#include "cast/media_server.h"

#include <map>
#include <mutex>

#include "cast/cast_log.h"
#include "cast/http_head.h"
#include "cast/token.h"
#include "cast/upnp_text.h"
#include "commands/text.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/threads.h"

namespace cast {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view cross_origin =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges\r\n";
constexpr std::string_view dlna_flags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr double live_wait_s = 60;
constexpr double stream_wait_s = 5;

struct Connection {
  platform::TcpStream stream;
  std::shared_ptr<const ServedMedia> media;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<MediaSlots> slots;
  std::uint32_t peer = 0;

  bool send(std::string_view text) { return stream.write_all(text.data(), text.size(), media_send_stall_limit); }

  void answer_empty(std::string_view status) {
    send("HTTP/1.1 " + std::string(status) + "\r\n" + std::string(cross_origin) +
         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }

  // Sends `length` bytes of the open file from `start`, straight from the file to the socket.
  bool send_body(const platform::ReadFile& file, std::uint64_t start, std::uint64_t length) {
    constexpr std::size_t piece = 4u << 20;
    while (length > 0) {
      long long n = stream.send_file(file.fd(), start, static_cast<std::size_t>(std::min<std::uint64_t>(length, piece)),
                                     media_send_stall_limit);
      if (n <= 0) return false;  // failed, stalled, or the file shrank
      start += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void serve_file(const std::string& path, const std::string& type, const RequestHead& request) {
    platform::SysError err;
    serve_opened(platform::ReadFile::open(path, &err), type, request);
  }

  void serve_cast_file(const ServedMedia& served, const RequestHead& request) {
    platform::SysError err;
    if (served.opened) return serve_opened(served.opened->reopen_for_reading(&err), served.kind, request);
    serve_file(*served.file, served.kind, request);
  }

  void serve_opened(std::optional<platform::ReadFile> file, const std::string& type, const RequestHead& request) {
    platform::SysError err;
    if (!file) return answer_empty("404 Not Found");
    auto info = file->info(&err);
    if (!info) return;
    const std::uint64_t size = info->size;
    ByteRange range{0, size == 0 ? 0 : size - 1};
    bool partial = false;
    if (request.range) {
      auto r = parse_range(*request.range, size);
      if (!r) {
        send("HTTP/1.1 416 Range Not Satisfiable\r\n" + std::string(cross_origin) + "Content-Range: bytes */" +
             std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      range = *r;
      partial = true;
    }
    std::uint64_t length = size == 0 ? 0 : range.end - range.start + 1;
    std::string head = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") + "\r\n";
    head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Accept-Ranges: bytes\r\n";
    head += cross_origin;
    head += "transferMode.dlna.org: Streaming\r\n";
    head += "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + std::string(dlna_flags) + "\r\n";
    head += "Connection: close\r\n";
    if (partial)
      head += "Content-Range: bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
              std::to_string(size) + "\r\n";
    if (request.caption_request && media->live && find_piece(*media->live, "subtitles.srt")) {
      if (auto local = stream.local_endpoint())
        head += "CaptionInfo.sec: http://" + platform::ipv4_text(local->address) + ":" + std::to_string(local->port) +
                "/" + media->token + "/subtitles.srt\r\n";
    }
    head += "\r\n";
    if (!send(head)) return;
    if (request.method == "HEAD" || length == 0) return;
    send_body(*file, range.start, length);
  }

  // The endless MP4 a renderer plays while the page is still converting: the pieces in order,
  // each waited for as long as the cast lasts.
  void serve_live_stream(LiveStore& live, const RequestHead& request) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + media_type("film.mp4", live.audio_only) + "\r\n";
    head += cross_origin;
    head += "transferMode.dlna.org: Streaming\r\n";
    head += "contentFeatures.dlna.org: DLNA.ORG_OP=00;DLNA.ORG_CI=1;" + std::string(dlna_flags) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send(head) || request.method == "HEAD") return;
    auto send_piece = [&](const std::string& name) {
      std::optional<std::string> path;
      while (!path) {
        if (stop->is_set()) return false;
        {
          std::lock_guard lock(live.pieces_mu);
          if (live.closed) return false;
        }
        path = wait_for_piece(live, name, stream_wait_s, *stop);
      }
      platform::SysError err;
      auto file = platform::ReadFile::open(*path, &err);
      if (!file) return false;
      auto info = file->info(&err);
      return info && send_body(*file, 0, info->size);
    };
    if (!send_piece("init.mp4")) return;
    for (std::uint32_t n = std::min(live.first, live.segments); n < live.segments; ++n)
      if (!send_piece("s" + std::to_string(n) + ".m4s")) return;
  }

  static bool waits_for_piece(std::string_view name) {
    if (name == "init.mp4" || name.ends_with(".m3u8")) return true;
    if (!name.starts_with('s') || !name.ends_with(".m4s")) return false;
    for (char c : name.substr(1, name.size() - 5))
      if (c < '0' || c > '9') return false;
    return true;
  }

  void serve_live(LiveStore& live, const std::string& name, const RequestHead& request) {
    if (name == "film.mp4" && !find_piece(live, name)) return serve_live_stream(live, request);
    auto path = wait_for_piece(live, name, waits_for_piece(name) ? live_wait_s : 0, *stop);
    if (!path) return answer_empty("404 Not Found");
    serve_file(*path, media_type(name, live.audio_only), request);
  }

  // The request head, or nothing when it does not come whole: a stream that ends before the
  // blank line is no request. Until then the connection has not shown the token, so while
  // slots are short it is held only briefly (the device's own are always held in full).
  std::optional<RequestHead> read_head() {
    const MediaLimits& limits = slots->limits();
    const auto start = Clock::now();
    const bool device = slots->is_device(peer);
    std::string got;
    char buffer[8192];
    for (;;) {
      auto held = Clock::now() - start;
      if (held >= limits.head) return std::nullopt;
      if (!device && held >= limits.head_when_short && slots->short_of_slots()) return std::nullopt;
      auto left = std::chrono::duration_cast<milliseconds>(limits.head - held);
      platform::ReadOutcome r = stream.read_some(buffer, sizeof buffer, std::min<milliseconds>(left, media_head_step));
      if (r.status == platform::ReadStatus::timed_out) continue;
      if (r.status != platform::ReadStatus::data) return std::nullopt;
      got.append(buffer, r.count);
      if (auto end = head_end(got)) return parse_request_head(std::string_view(got).substr(0, *end));
      if (got.size() > max_head_bytes) return std::nullopt;
    }
  }

  void serve() {
    auto request = read_head();
    if (!request) return;
    if (request->method == "OPTIONS") return answer_empty("204 No Content");
    if (request->method != "GET" && request->method != "HEAD") return answer_empty("405 Method Not Allowed");

    std::string_view path = std::string_view(request->target).substr(0, request->target.find('?'));
    while (path.starts_with('/')) path.remove_prefix(1);
    auto slash = path.find('/');
    std::string_view token = path.substr(0, slash);
    std::string name = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
    cast_log(request->method + " " + name + (request->range ? " (" + *request->range + ")" : ""));
    if (!same_token(token, media->token)) return answer_empty("403 Forbidden");

    if (media->file && !media->live) return serve_cast_file(*media, *request);
    if (media->file && media->live) {
      if (auto piece = find_piece(*media->live, name)) return serve_file(*piece, media_type(name, media->live->audio_only), *request);
      if (name == media->file_name) return serve_cast_file(*media, *request);
      return serve_live(*media->live, name, *request);
    }
    if (media->live) return serve_live(*media->live, name, *request);
    answer_empty("404 Not Found");
  }
};

void accept_media_connections(platform::TcpListener listener, std::shared_ptr<const ServedMedia> media,
                              std::shared_ptr<StopFlag> stop, const MediaLimits& limits) {
  auto slots = std::make_shared<MediaSlots>(media->device, limits);
  while (!stop->is_set()) {
    auto accepted = listener.accept(media_accept_wait);
    if (!accepted) continue;
    if (!accepted->peer || !media_peer_allowed(accepted->peer->address)) continue;  // closed at once
    const std::uint32_t peer = accepted->peer->address;
    if (!slots->enter(peer)) continue;
    auto connection = std::make_shared<Connection>(Connection{std::move(accepted->stream), media, stop, slots, peer});
    try {
      platform::spawn_detached("cast-media", [connection, slots, peer]() mutable {
        connection->serve();
        // The slot is given back only once the connection is closed.
        connection.reset();
        slots->leave(peer);
      });
    } catch (const std::exception&) {
      slots->leave(peer);
    }
  }
}

}  // namespace

std::string media_name(const std::string& path) {
  std::string last = platform::path_name(path);
  if (last.empty()) return "media";
  std::string text = vorn::utf8_lossy(last);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = vorn::next_char(text, i);
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
                c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string media_type(std::string_view name, bool audio_only) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string(name) : std::string(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "m3u8") return "application/vnd.apple.mpegurl";
  if (ext == "vtt") return "text/vtt; charset=utf-8";
  if (ext == "srt") return "application/x-subrip";
  if (ext == "mp4" || ext == "m4s") return audio_only ? "audio/mp4" : "video/mp4";
  return "application/octet-stream";
}

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view asked = value.substr(6);
  asked = platform::trim_space(asked.substr(0, asked.find(',')));
  auto dash = asked.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  };
  std::string_view first = asked.substr(0, dash), second = asked.substr(dash + 1);
  ByteRange r;
  if (!first.empty()) {
    auto start = number(first);
    if (!start || size == 0) return std::nullopt;
    r.start = *start;
    r.end = size - 1;
    if (!second.empty()) {
      auto end = number(second);
      if (!end) return std::nullopt;
      r.end = std::min(*end, size - 1);
    }
  } else {
    auto suffix = number(second);
    if (!suffix || size == 0) return std::nullopt;
    r.start = *suffix > size ? 0 : size - *suffix;
    r.end = size - 1;
  }
  if (r.start >= size || r.end < r.start) return std::nullopt;
  return r;
}

bool media_peer_allowed(std::uint32_t a) {
  return is_local_address(platform::ipv4_text(a)) || (a >> 24) == 127;
}

std::uint32_t media_peer(std::uint32_t a) {
  // Any local user can speak from any of 127/8: together they are one peer.
  return (a >> 24) == 127 ? 0x7F000000 : a;
}

// The others may hold what is not kept for the device.
static std::size_t others_room(const MediaLimits& limits) {
  return limits.connections - std::min(limits.kept_for_device, limits.connections);
}

bool MediaSlots::enter(std::uint32_t address) {
  const std::uint32_t peer = media_peer(address);
  const bool device = peer == device_;
  std::lock_guard lock(mu_);
  std::size_t& mine = by_peer_[peer];
  bool room = device ? device_held_ < std::min(limits_.kept_for_device, limits_.connections)
                     : others_held_ < others_room(limits_);
  if (!room || mine >= limits_.per_peer) {
    if (mine == 0) by_peer_.erase(peer);
    return false;
  }
  ++mine;
  ++(device ? device_held_ : others_held_);
  return true;
}

void MediaSlots::leave(std::uint32_t address) {
  const std::uint32_t peer = media_peer(address);
  std::lock_guard lock(mu_);
  --(peer == device_ ? device_held_ : others_held_);
  if (--by_peer_[peer] == 0) by_peer_.erase(peer);
}

bool MediaSlots::short_of_slots() const {
  std::lock_guard lock(mu_);
  return others_held_ + limits_.spare > others_room(limits_);
}

void start_media_server(platform::TcpListener listener, std::shared_ptr<const ServedMedia> media,
                        std::shared_ptr<StopFlag> stop, const MediaLimits& limits) {
  auto held = std::make_shared<platform::TcpListener>(std::move(listener));
  platform::spawn_detached("cast-accept", [held, media, stop, limits] {
    accept_media_connections(std::move(*held), media, stop, limits);
  });
}

}  // namespace cast
