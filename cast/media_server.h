#pragma once
// Each cast's own small HTTP/1.1 server, from which the device fetches the file (by byte
// ranges), the live pieces, the endless DLNA stream and the subtitles. Every path starts with
// the cast's token; one request per connection.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
// Of those, kept for the cast's own device: the other peers together hold at most the rest.
inline constexpr std::size_t media_slots_for_device = 16;
// Slots are short when fewer than this many are left for the other peers.
inline constexpr std::size_t media_spare_slots = 8;
inline constexpr auto media_head_limit = std::chrono::seconds(20);  // the whole request head
// While slots are short, a connection that has not shown the token in a whole head is held
// only this long, so that idle ones cannot keep the slots from peers that know the token.
inline constexpr auto media_head_limit_when_short = std::chrono::seconds(2);
inline constexpr auto media_head_step = std::chrono::milliseconds(250);  // how often a waiting head looks again
inline constexpr auto media_send_stall_limit = std::chrono::minutes(10);  // a paused device may sit this long
inline constexpr auto media_accept_wait = std::chrono::milliseconds(50);

// The limits above as one server takes them; tests give smaller ones.
struct MediaLimits {
  std::size_t connections = max_media_connections;
  std::size_t per_peer = max_media_connections_per_peer;
  std::size_t kept_for_device = media_slots_for_device;
  std::size_t spare = media_spare_slots;
  std::chrono::milliseconds head = media_head_limit;
  std::chrono::milliseconds head_when_short = media_head_limit_when_short;
};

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
  std::uint32_t device = 0;         // the cast device's address, for which slots are kept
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
// The peer an address counts as: every loopback address is one local peer.
std::uint32_t media_peer(std::uint32_t address);

// Who holds the server's connections: the device in the slots kept for it, every other peer
// in the rest, each peer at most its share.
class MediaSlots {
 public:
  MediaSlots(std::uint32_t device, const MediaLimits& limits) : device_(media_peer(device)), limits_(limits) {}
  // Takes a slot for a new connection from `address`; false when there is none for it.
  bool enter(std::uint32_t address);
  void leave(std::uint32_t address);
  bool is_device(std::uint32_t address) const { return media_peer(address) == device_; }
  // Whether the other peers have fewer free slots than the spare ones.
  bool short_of_slots() const;
  const MediaLimits& limits() const { return limits_; }

 private:
  const std::uint32_t device_;
  const MediaLimits limits_;
  mutable std::mutex mu_;
  std::size_t device_held_ = 0, others_held_ = 0;
  std::map<std::uint32_t, std::size_t> by_peer_;
};

// Starts the accept thread; it ends (closing the listener) within about 50 ms of the stop flag.
void start_media_server(platform::TcpListener listener, std::shared_ptr<const ServedMedia> media,
                        std::shared_ptr<StopFlag> stop, const MediaLimits& limits = {});

}  // namespace cast
