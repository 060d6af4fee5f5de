#include "cast/ssdp.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>

#include "cast/http_client.h"
#include "cast/upnp_text.h"
#include "commands/text.h"
#include "platform/ascii.h"
#include "platform/ipv4.h"
#include "platform/threads.h"
#include "platform/udp_socket.h"

namespace cast {

namespace {

bool is_location_name(std::string_view name) {
  return platform::equals_ascii_nocase(platform::trim_space(name), "location");
}

constexpr platform::Ipv4Endpoint ssdp_group{0xEFFFFFFA, 1900};  // 239.255.255.250
constexpr auto ssdp_wait = std::chrono::milliseconds(250);
using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<std::string> ssdp_locations(std::string_view datagram) {
  std::string text = vorn::utf8_lossy(datagram);
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && is_location_name(line.substr(0, colon)))
      out.emplace_back(platform::trim_space(line.substr(colon + 1)));
  }
  return out;
}

bool location_allowed(const SsdpAnswer& answer) {
  auto hp = host_and_port(answer.location);
  return hp && is_local_address(hp->host) && platform::parse_ipv4(hp->host) == answer.sender;
}

void SsdpLocations::take(std::string location, std::uint32_t sender) {
  // Checked on arrival, so that answers naming other hosts take no room.
  if (location.size() > max_ssdp_location_bytes || !location_allowed({location, sender})) return;
  // A LOCATION names its sender's host, so only that sender can have given it before.
  auto known = index_.find(sender);
  if (known == index_.end()) {
    auto at = sample_.admit(senders_, max_ssdp_senders, Sender{sender, {}, {}}, random_,
                            [&](const Sender& gone) { index_.erase(gone.address); });
    if (!at) return;
    known = index_.emplace(sender, *at).first;
  }
  Sender& from = senders_[known->second];
  auto& kept = from.locations;
  if (std::find(kept.begin(), kept.end(), location) != kept.end()) return;
  from.sample.admit(kept, max_ssdp_locations_per_sender, std::move(location), random_);
}

std::optional<Device> renderer_from_answer(const std::string& location, const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) return std::nullopt;
  return renderer_from_description(location, vorn::utf8_lossy(answer.body));
}

std::optional<Device> renderer_from_description(const std::string& location, std::string_view description) {
  auto location_host = host_and_port(location);
  if (!location_host) return std::nullopt;
  std::string base = location;
  if (auto url_base = xml_text(description, "URLBase")) base = *url_base;
  // A control address elsewhere than the device that described itself is not followed.
  auto on_device = [&](const std::string& address) {
    auto hp = host_and_port(address);
    return hp && hp->host == location_host->host;
  };

  std::string av_transport, rendering;
  std::size_t at = 0;
  for (;;) {
    auto open = description.find("<service>", at);
    if (open == std::string_view::npos) break;
    auto close = description.find("</service>", open);
    if (close == std::string_view::npos) break;
    std::string_view block = description.substr(open + 9, close - open - 9);
    at = close;
    std::string type = xml_text(block, "serviceType").value_or("");
    std::string control = join_url(base, xml_text(block, "controlURL").value_or(""));
    if (type.find(":AVTransport:") != std::string::npos) {
      if (on_device(control)) av_transport = control;
    } else if (type.find(":RenderingControl:") != std::string::npos) {
      if (on_device(control)) rendering = control;
    }
  }
  if (av_transport.empty()) return std::nullopt;

  Device d;
  auto udn = xml_text(description, "UDN");
  d.id = "dlna:" + (udn ? *udn : location);
  auto friendly = xml_text(description, "friendlyName");
  d.name = friendly ? xml_unescape(*friendly) : "Media renderer";
  auto model = xml_text(description, "modelName");
  d.model = model ? xml_unescape(*model) : "";
  d.kind = "dlna";
  d.host = location_host->host;
  d.port = location_host->port;
  d.av_transport_control = av_transport;
  d.rendering_control = rendering;
  return d;
}

std::vector<Device> renderers_of_sender(const std::vector<std::string>& locations, const FetchLocation& fetch) {
  std::vector<Device> found;
  for (const std::string& location : locations) {
    if (found.size() >= max_ssdp_renderers_per_sender) break;
    auto got = fetch(location);
    if (!got) break;
    if (auto* answer = std::get_if<HttpAnswer>(&*got))
      if (auto d = renderer_from_answer(location, *answer)) found.push_back(std::move(*d));
  }
  return found;
}

namespace {

// A description fetched within the search: a short wait for the connection, the whole exchange
// within its limit and the search's deadline; nothing once the deadline has passed.
std::optional<std::variant<HttpAnswer, std::string>> fetch_description(const std::string& location,
                                                                       Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;
  HttpRequest request;
  request.url = location;
  request.limit = std::min(description_limit, left);
  request.connect_limit = description_connect_limit;
  request.max_body = max_description_bytes;
  return http_exchange(request);
}

}  // namespace

std::variant<std::vector<Device>, std::string> discover_renderers() {
  const auto deadline = Clock::now() + ssdp_search_limit;
  platform::SysError err;
  auto socket = platform::UdpSocket::open_any(&err);
  if (!socket || !socket->set_receive_timeout(ssdp_wait, &err)) return err.text();
  socket->set_multicast_ttl(2);

  SsdpLocations kept;
  auto end = Clock::now() + ssdp_window;
  char buffer[4096];
  for (int pass = 0; Clock::now() < end; ++pass) {
    if (pass < 2) socket->send_to(ssdp_search_datagram.data(), ssdp_search_datagram.size(), ssdp_group);
    platform::Ipv4Endpoint from;
    auto n = socket->receive(buffer, sizeof buffer, &from);
    if (!n) continue;
    for (auto& location : ssdp_locations(std::string_view(buffer, *n))) kept.take(std::move(location), from.address);
  }
  socket.reset();

  // A few senders at a time, each on a thread of its own, so that one that stalls delays only
  // itself and many cost no more than the deadline allows. They take their turns in a random
  // order: senders that answered first and then stall cannot take every turn the deadline
  // leaves, whatever their number, from a device that answered after them.
  const auto& senders = kept.senders();
  std::vector<std::size_t> turns(senders.size());
  std::iota(turns.begin(), turns.end(), std::size_t{0});
  std::shuffle(turns.begin(), turns.end(), std::minstd_rand(std::random_device{}()));
  std::vector<std::vector<Device>> found(senders.size());
  platform::run_parallel(turns.size(), parallel_description_fetches, "cast-describe", [&](std::size_t turn) {
    const std::size_t i = turns[turn];
    found[i] = renderers_of_sender(senders[i].locations,
                                   [deadline](const std::string& location) { return fetch_description(location, deadline); });
  });

  std::vector<Device> devices;
  for (auto& of_sender : found)
    for (Device& d : of_sender) devices.push_back(std::move(d));
  return devices;
}

}  // namespace cast
