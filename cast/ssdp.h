#pragma once
// The SSDP search for DLNA/UPnP media renderers, and the reading of their descriptions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cast/cast_session.h"
#include "cast/fair_sample.h"
#include "cast/http_client.h"

namespace cast {

inline constexpr std::string_view ssdp_search_datagram =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:service:AVTransport:1\r\n"
    "\r\n";

// Limits on what answering devices can make us keep and fetch. Each answering address is
// bounded alone, and there is room for thousands of them, so that neither one address nor one
// host with many can crowd out the others' renderers.
inline constexpr std::size_t max_ssdp_senders = 4096;               // answering addresses kept per search
inline constexpr std::size_t max_ssdp_locations_per_sender = 16;    // distinct LOCATIONs kept to try
inline constexpr std::size_t max_ssdp_renderers_per_sender = 4;     // descriptions read from one address
inline constexpr std::size_t max_ssdp_location_bytes = 512;         // one LOCATION
inline constexpr std::size_t max_description_bytes = 512 * 1024;    // one device description
inline constexpr auto ssdp_window = std::chrono::milliseconds(2200);
inline constexpr auto description_limit = std::chrono::milliseconds(3000);  // one whole fetch
inline constexpr auto description_connect_limit = std::chrono::milliseconds(1000);
inline constexpr std::size_t parallel_description_fetches = 32;    // senders fetched from at once
// The whole search, answers and descriptions, is over this long after it began. Each sender's
// descriptions are fetched one after another, beside other senders', within it.
inline constexpr auto ssdp_search_limit = std::chrono::milliseconds(6000);

// The LOCATION values of one answer, in order.
std::vector<std::string> ssdp_locations(std::string_view datagram);

struct SsdpAnswer {
  std::string location;
  std::uint32_t sender = 0;  // the IPv4 address the answer came from
};

// Whether a LOCATION may be fetched: plain HTTP to a local IPv4 address, and on the host that
// answered the search (so that no device can point us at another machine).
bool location_allowed(const SsdpAnswer& answer);

// The LOCATIONs a search keeps to fetch: those that may be fetched, each once, a few from each
// sender. An answer with none of these takes no room. When the room for senders, or a sender's
// room for LOCATIONs, is full, a newcomer takes a random place with a fair chance, so that
// answers sent before or after a device's own, in any number and from any address, can make
// it less likely to be kept in one search but never keep it out of every search.
class SsdpLocations {
 public:
  struct Sender {
    std::uint32_t address = 0;
    std::vector<std::string> locations;
    FairSample sample;
  };
  explicit SsdpLocations(std::uint32_t seed = std::random_device{}()) : random_(seed) {}
  void take(std::string location, std::uint32_t sender);
  const std::vector<Sender>& senders() const { return senders_; }

 private:
  std::vector<Sender> senders_;
  std::unordered_map<std::uint32_t, std::size_t> index_;  // address to place in senders_
  FairSample sample_;
  std::minstd_rand random_;
};

// The renderer a description makes, when it has an AVTransport service whose control address
// lies on the LOCATION's host.
std::optional<Device> renderer_from_description(const std::string& location, std::string_view description);
// The renderer a fetched LOCATION makes: only an answer that succeeded (2xx) is a description.
std::optional<Device> renderer_from_answer(const std::string& location, const HttpAnswer& answer);

// One sender's renderers: its LOCATIONs fetched in order until the deadline, the first few
// descriptions read. A LOCATION whose fetch fails takes none of those places; `fetch` answers
// nothing once the search's time is up.
using FetchLocation =
    std::function<std::optional<std::variant<HttpAnswer, std::string>>(const std::string& location)>;
std::vector<Device> renderers_of_sender(const std::vector<std::string>& locations, const FetchLocation& fetch);

// The whole search (about 2.2 s, then the description fetches, all within ssdp_search_limit);
// an error text when the socket cannot be set up.
std::variant<std::vector<Device>, std::string> discover_renderers();

}  // namespace cast
