// What an SSDP answer and a renderer's description can make the host do. Every LOCATION kept
// lies on the host that sent it, a few for each sender; a renderer's control addresses lie on
// the host of the LOCATION that described it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "cast/ssdp.h"
#include "cast/upnp_text.h"
#include "commands/text.h"
#include "platform/ascii.h"
#include "platform/ipv4.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool on_host(const std::string& address, const std::string& host) {
  auto hp = cast::host_and_port(address);
  return hp && hp->host == host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first half is a datagram, the rest a description for each LOCATION it names.
  std::string_view datagram = input.substr(0, size / 2), description = input.substr(size / 2);
  auto locations = cast::ssdp_locations(datagram);

  // The same answer from one fixed sender and from the host each LOCATION names.
  cast::SsdpLocations kept;
  for (const std::string& location : locations) {
    check(location.find('\n') == std::string::npos && platform::trim_space(location) == location);
    check(vorn::utf8_lossy(location) == location);
    kept.take(location, 0x0A000005);
    if (auto hp = cast::host_and_port(location))
      if (auto ip = platform::parse_ipv4(hp->host)) kept.take(location, *ip);
  }
  check(kept.senders().size() <= cast::max_ssdp_senders);
  std::set<std::uint32_t> senders;
  for (const auto& sender : kept.senders()) {
    check(senders.insert(sender.address).second);
    check(!sender.locations.empty() && sender.locations.size() <= cast::max_ssdp_locations_per_sender);
    std::set<std::string> distinct(sender.locations.begin(), sender.locations.end());
    check(distinct.size() == sender.locations.size());
    for (const std::string& location : sender.locations) {
      check(cast::location_allowed({location, sender.address}));
      auto hp = cast::host_and_port(location);
      check(hp && platform::parse_ipv4(hp->host) == sender.address);
    }
  }

  for (const std::string& location : locations) {
    auto d = cast::renderer_from_description(location, description);
    if (!d) continue;
    auto hp = cast::host_and_port(location);
    check(hp && d->host == hp->host && d->port == hp->port);
    check(on_host(d->av_transport_control, d->host));
    check(d->rendering_control.empty() || on_host(d->rendering_control, d->host));
  }
  cast::xml_unescape(description);
  return 0;
}
