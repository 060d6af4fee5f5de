#pragma once
// Each cast's own small HTTP/1.1 server, from which the device fetches the file (by byte
// ranges), the live pieces, the endless DLNA stream and the subtitles. Every path starts with
// the cast's token; one request per connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cast/cast_session.h"
#include "cast/live_store.h"
#include "platform/opened_path.h"
#include "platform/tcp_socket.h"

namespace cast {

// Limits on the devices that fetch from us, where their requests enter.
inline constexpr std::size_t max_media_connections = 64;  // at once, per cast
inline constexpr std::size_t max_media_connections_per_peer = 16;
inline constexpr auto media_head_limit = std::chrono::seconds(20);  // the whole request head
inline constexpr auto media_send_stall_limit = std::chrono::minutes(10);  // a paused device may sit this long
inline constexpr auto media_accept_wait = std::chrono::milliseconds(50);

// What one cast serves.
struct ServedMedia {
  std::string kind;   // the file's media type
  std::string token;
  std::optional<std::string> file;  // canonical path
  // The file as it was opened when the cast was allowed; the devices are served from it, never
  // from what the path names later.
  std::shared_ptr<const platform::OpenedPath> opened;
  std::string file_name;            // media_name of the file
  std::shared_ptr<LiveStore> live;
};

// The served name of a file: its last component with every character outside 0-9 A-Z a-z - . _
// made "_"; "media" when there is none.
std::string media_name(const std::string& path);
// Content-Type of a live piece, by its extension.
std::string media_type(std::string_view name, bool audio_only);

struct ByteRange {
  std::uint64_t start = 0, end = 0;  // inclusive
};
// A Range header against a file of `size` bytes: the range to serve, or nothing (416).
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// The peers that may fetch: private, link-local and loopback IPv4 addresses.
bool media_peer_allowed(std::uint32_t address);

// Starts the accept thread; it ends (closing the listener) within about 50 ms of the stop flag.
void start_media_server(platform::TcpListener listener, std::shared_ptr<const ServedMedia> media,
                        std::shared_ptr<StopFlag> stop);

}  // namespace cast
