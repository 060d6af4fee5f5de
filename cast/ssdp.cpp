#include "cast/ssdp.h"

#include <algorithm>
#include <chrono>

#include "cast/http_client.h"
#include "cast/upnp_text.h"
#include "commands/text.h"
#include "platform/ascii.h"
#include "platform/ipv4.h"
#include "platform/udp_socket.h"

namespace cast {

namespace {

bool is_location_name(std::string_view name) {
  name = platform::trim_space(name);
  constexpr std::string_view want = "location";
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

constexpr platform::Ipv4Endpoint ssdp_group{0xEFFFFFFA, 1900};  // 239.255.255.250
constexpr auto ssdp_window = std::chrono::milliseconds(2200);
constexpr auto ssdp_wait = std::chrono::milliseconds(250);
constexpr auto description_limit = std::chrono::milliseconds(3000);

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

std::variant<std::vector<Device>, std::string> discover_renderers() {
  platform::SysError err;
  auto socket = platform::UdpSocket::open_any(&err);
  if (!socket || !socket->set_receive_timeout(ssdp_wait, &err)) return err.text();
  socket->set_multicast_ttl(2);

  std::vector<SsdpAnswer> answers;
  auto end = std::chrono::steady_clock::now() + ssdp_window;
  char buffer[4096];
  for (int pass = 0; std::chrono::steady_clock::now() < end; ++pass) {
    if (pass < 2) socket->send_to(ssdp_search_datagram.data(), ssdp_search_datagram.size(), ssdp_group);
    platform::Ipv4Endpoint from;
    auto n = socket->receive(buffer, sizeof buffer, &from);
    if (!n) continue;
    for (auto& location : ssdp_locations(std::string_view(buffer, *n))) {
      // Checked on arrival, so that answers naming other hosts cannot crowd out real ones.
      if (!location_allowed({location, from.address})) continue;
      bool seen = std::any_of(answers.begin(), answers.end(), [&](const SsdpAnswer& a) { return a.location == location; });
      if (!seen && answers.size() < max_ssdp_locations) answers.push_back({std::move(location), from.address});
    }
  }

  std::vector<Device> devices;
  for (const SsdpAnswer& answer : answers) {
    HttpRequest request;
    request.url = answer.location;
    request.limit = description_limit;
    request.max_body = max_description_bytes;
    auto got = http_exchange(request);
    auto* answer_body = std::get_if<HttpAnswer>(&got);
    if (!answer_body) continue;
    if (auto d = renderer_from_description(answer.location, vorn::utf8_lossy(answer_body->body)))
      devices.push_back(std::move(*d));
  }
  return devices;
}

}  // namespace cast
