#include "cast/mdns.h"

#include <charconv>
#include <chrono>

#include "commands/text.h"
#include "platform/ipv4.h"
#include "platform/udp_socket.h"

namespace cast {

namespace {

constexpr std::string_view cast_service = "_googlecast._tcp.local";
constexpr platform::Ipv4Endpoint mdns_group{0xE00000FB, 5353};  // 224.0.0.251
constexpr auto mdns_window = std::chrono::milliseconds(2500);
constexpr auto mdns_wait = std::chrono::milliseconds(250);

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::string lossy(std::span<const std::uint8_t> bytes) {
  return vorn::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Remembers a value under a key; a key that is new counts against the sender's share of names
// and is dropped when that is used up. Whether the key is held now.
template <typename Map, typename Value>
bool remember(Map& map, const std::string& key, Value&& value, MdnsFindings::Share& share) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::forward<Value>(value);
    return true;
  }
  if (share.names >= max_mdns_names_per_sender) return false;
  ++share.names;
  map.emplace(key, std::forward<Value>(value));
  return true;
}

}  // namespace

std::vector<std::uint8_t> mdns_query() {
  std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view name = cast_service;
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (label.empty()) continue;
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0x00, 0x0C, 0x80, 0x01});
  return q;
}

std::optional<DnsName> read_dns_name(std::span<const std::uint8_t> p, std::size_t offset) {
  DnsName out;
  std::optional<std::size_t> after_first_pointer;
  int pointers = 0;
  std::size_t at = offset;
  for (;;) {
    if (at >= p.size()) return std::nullopt;
    std::uint8_t len = p[at];
    if (len == 0) {
      out.next = after_first_pointer ? *after_first_pointer : at + 1;
      return out;
    }
    if (len > 191) {
      if (at + 1 >= p.size() || ++pointers > max_dns_pointers) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = at + 2;
      at = static_cast<std::size_t>(len & 0x3F) * 256 + p[at + 1];
      continue;
    }
    if (at + 1 + len > p.size()) return std::nullopt;
    if (!out.text.empty()) out.text += '.';
    out.text += lossy(p.subspan(at + 1, len));
    if (out.text.size() > max_dns_name_bytes) return std::nullopt;
    at += 1 + len;
  }
}

void take_mdns_datagram(MdnsFindings& f, std::span<const std::uint8_t> p, std::optional<std::uint32_t> sender) {
  if (p.size() < 12 || !(p[2] & 0x80)) return;
  auto known = f.shares.find(sender);
  if (known == f.shares.end()) {
    if (f.shares.size() >= max_mdns_senders) return;
    known = f.shares.emplace(sender, MdnsFindings::Share{}).first;
  }
  MdnsFindings::Share& share = known->second;
  std::size_t at = 12;
  for (unsigned q = be16(p, 4); q > 0; --q) {
    auto name = read_dns_name(p, at);
    if (!name || name->next + 4 > p.size()) return;
    at = name->next + 4;
  }
  unsigned records = static_cast<unsigned>(be16(p, 6)) + be16(p, 8) + be16(p, 10);
  for (; records > 0; --records) {
    auto owner = read_dns_name(p, at);
    if (!owner || owner->next + 10 > p.size()) return;
    std::size_t head = owner->next;
    std::uint16_t type = be16(p, head);
    std::size_t length = be16(p, head + 8);
    std::size_t data = head + 10;
    if (data + length > p.size()) return;
    at = data + length;
    std::span<const std::uint8_t> rdata = p.subspan(data, length);

    if (type == 1 && length == 4) {
      std::uint32_t a = static_cast<std::uint32_t>(rdata[0]) << 24 | rdata[1] << 16 | rdata[2] << 8 | rdata[3];
      remember(f.addresses, owner->text, a, share);
    } else if (type == 33 && length >= 6) {
      auto target = read_dns_name(p, data + 6);
      if (!target) return;
      bool held = remember(f.services, owner->text, MdnsFindings::Service{be16(rdata, 4), target->text}, share);
      if (held && sender && !f.senders.count(owner->text)) f.senders.emplace(owner->text, *sender);
    } else if (type == 16) {
      if (!f.texts.count(owner->text)) {
        if (share.names >= max_mdns_names_per_sender) continue;
        ++share.names;
      }
      auto& entries = f.texts[owner->text];
      for (std::size_t i = 0; i < rdata.size();) {
        std::size_t n = rdata[i];
        if (i + 1 + n > rdata.size()) break;
        std::string entry(reinterpret_cast<const char*>(rdata.data() + i + 1), n);
        i += 1 + n;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = vorn::utf8_lossy(std::string_view(entry).substr(0, eq));
        if (entries.count(key) || entries.size() < max_txt_entries)
          entries[key] = vorn::utf8_lossy(std::string_view(entry).substr(eq + 1));
      }
    } else if (type == 12) {
      auto target = read_dns_name(p, data);
      if (!target) return;
      if (!target->text.ends_with(cast_service)) continue;
      if (!f.instances.count(target->text)) {
        if (share.instances >= max_mdns_instances_per_sender) continue;
        ++share.instances;
        f.instances.insert(target->text);
      }
      if (sender) f.senders[target->text] = *sender;
    }
  }
}

std::vector<Device> cast_devices_from(const MdnsFindings& f) {
  std::vector<Device> out;
  for (const std::string& instance : f.instances) {
    auto service = f.services.find(instance);
    std::optional<std::uint32_t> address;
    if (service != f.services.end()) {
      auto a = f.addresses.find(service->second.target);
      if (a != f.addresses.end()) address = a->second;
    }
    if (auto sender = f.senders.find(instance); !address && sender != f.senders.end()) address = sender->second;
    if (!address) continue;

    static const std::map<std::string, std::string> no_texts;
    auto texts_it = f.texts.find(instance);
    const auto& texts = texts_it != f.texts.end() ? texts_it->second : no_texts;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = texts.find(key);
      if (it == texts.end()) return std::nullopt;
      return it->second;
    };

    Device d;
    d.id = "cast:" + text("id").value_or(instance);
    if (auto fn = text("fn")) d.name = *fn;
    else d.name = instance.substr(0, instance.find('.'));
    if (d.name.empty()) d.name = "Cast device";
    d.kind = "cast";
    d.model = text("md").value_or("");
    d.host = platform::ipv4_text(*address);
    std::uint16_t port = service != f.services.end() && service->second.port ? *service->second.port : 0;
    d.port = port == 0 ? 8009 : port;
    if (auto ca = text("ca")) {
      std::string_view digits = *ca;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      long long value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) d.audio_only = (value & 1) == 0;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::variant<std::vector<Device>, std::string> discover_cast_devices() {
  platform::SysError err;
  auto socket = platform::UdpSocket::open_any(&err);
  if (!socket || !socket->set_receive_timeout(mdns_wait, &err)) return err.text();
  socket->set_multicast_ttl(255);
  const std::vector<std::uint8_t> query = mdns_query();

  MdnsFindings findings;
  auto end = std::chrono::steady_clock::now() + mdns_window;
  std::vector<std::uint8_t> buffer(9000);
  for (int pass = 0; std::chrono::steady_clock::now() < end; ++pass) {
    if (pass < 3) socket->send_to(query.data(), query.size(), mdns_group);
    platform::Ipv4Endpoint from;
    auto n = socket->receive(buffer.data(), buffer.size(), &from);
    if (!n) continue;
    take_mdns_datagram(findings, std::span(buffer.data(), *n), from.address);
  }
  return cast_devices_from(findings);
}

}  // namespace cast
