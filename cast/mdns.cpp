#include "cast/mdns.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "commands/text.h"
#include "platform/ipv4.h"
#include "platform/tcp_client.h"
#include "platform/threads.h"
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

using Told = MdnsFindings::Told;

std::size_t owner_bytes(const Told& told, const std::string& owner) {
  std::size_t n = owner.size();
  if (auto s = told.services.find(owner); s != told.services.end()) n += s->second.target.size();
  if (auto t = told.texts.find(owner); t != told.texts.end())
    for (const auto& [key, value] : t->second) n += key.size() + value.size();
  return n;
}

// Changes what the sender's records take from `before` to `after` bytes; false, changing
// nothing, when that would pass its share.
bool resize(Told& told, std::size_t before, std::size_t after) {
  if (after > before && after - before > max_mdns_bytes_per_sender - told.bytes) return false;
  told.bytes = told.bytes - before + after;
  return true;
}

// Makes room for records of a new owner (its name's bytes taken); false when there is none.
bool admit_owner(MdnsFindings& f, Told& told, const std::string& owner) {
  return told.owner_sample.admit(told.owners, max_mdns_owners_per_sender, owner, f.random,
                                 [&](const std::string& gone) {
                                   resize(told, owner_bytes(told, gone), 0);
                                   told.services.erase(gone);
                                   told.texts.erase(gone);
                                 }) &&
         (resize(told, 0, owner.size()) || (std::erase(told.owners, owner), false));
}

// The sender's share, made when it first keeps a record.
Told* share_of(MdnsFindings& f, std::uint32_t sender) {
  if (auto it = f.told.find(sender); it != f.told.end()) return &it->second;
  bool kept = f.sender_sample
                  .admit(f.senders, max_mdns_senders, sender, f.random,
                         [&](std::uint32_t gone) {
                           auto it = f.told.find(gone);
                           for (const std::string& instance : it->second.instances) f.instances.erase(instance);
                           f.told.erase(it);
                         })
                  .has_value();
  return kept ? &f.told[sender] : nullptr;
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
  // An answer from no known address cannot be told apart from anyone's.
  if (!sender || p.size() < 12 || !(p[2] & 0x80)) return;
  std::size_t at = 12;
  for (unsigned q = be16(p, 4); q > 0; --q) {
    auto name = read_dns_name(p, at);
    if (!name || name->next + 4 > p.size()) return;
    at = name->next + 4;
  }
  // The sender's share is made with its first record kept (a new sender has room for any one
  // record): an answer that keeps nothing takes no room.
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

    if (type == 33 && length >= 6) {
      auto target = read_dns_name(p, data + 6);
      if (!target) return;
      Told* t = share_of(f, *sender);
      if (!t) return;
      if (!t->services.count(owner->text) && !t->texts.count(owner->text) && !admit_owner(f, *t, owner->text)) continue;
      auto& service = t->services[owner->text];
      if (resize(*t, service.target.size(), target->text.size()))
        service = MdnsFindings::Service{be16(rdata, 4), target->text};
    } else if (type == 16) {
      Told* t = share_of(f, *sender);
      if (!t) return;
      if (!t->services.count(owner->text) && !t->texts.count(owner->text) && !admit_owner(f, *t, owner->text)) continue;
      auto& entries = t->texts[owner->text];
      for (std::size_t i = 0; i < rdata.size();) {
        std::size_t n = rdata[i];
        if (i + 1 + n > rdata.size()) break;
        std::string entry(reinterpret_cast<const char*>(rdata.data() + i + 1), n);
        i += 1 + n;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = vorn::utf8_lossy(std::string_view(entry).substr(0, eq));
        std::string value = vorn::utf8_lossy(std::string_view(entry).substr(eq + 1));
        auto e = entries.find(key);
        if (e == entries.end()) {
          if (entries.size() < max_txt_entries && resize(*t, 0, key.size() + value.size())) entries.emplace(key, value);
        } else if (resize(*t, e->second.size(), value.size())) {
          e->second = value;
        }
      }
    } else if (type == 12) {
      auto target = read_dns_name(p, data);
      if (!target) return;
      if (!target->text.ends_with(cast_service) || f.instances.count(target->text)) continue;
      Told* t = share_of(f, *sender);
      if (!t) return;
      if (!resize(*t, 0, target->text.size())) continue;
      bool held = t->instance_sample
                      .admit(t->instances, max_mdns_instances_per_sender, target->text, f.random,
                             [&](const std::string& gone) {
                               resize(*t, gone.size(), 0);
                               f.instances.erase(gone);
                             })
                      .has_value();
      if (!held) {
        resize(*t, target->text.size(), 0);
        continue;
      }
      f.instances.emplace(target->text, *sender);
    }
  }
}

std::vector<Device> cast_devices_from(const MdnsFindings& f) {
  std::vector<Device> out;
  for (const auto& [instance, sender] : f.instances) {
    const MdnsFindings::Told& told = f.told.at(sender);
    auto service = told.services.find(instance);
    static const std::map<std::string, std::string> no_texts;
    auto texts_it = told.texts.find(instance);
    const auto& texts = texts_it != told.texts.end() ? texts_it->second : no_texts;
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
    // Reached only where it answered: no record, its own or another's, sends us elsewhere.
    d.host = platform::ipv4_text(sender);
    std::uint16_t port = service != told.services.end() && service->second.port ? *service->second.port : 0;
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

std::vector<Device> reachable_cast_devices(const std::vector<Device>& devices,
                                           const std::function<bool(const std::string&, std::uint16_t)>& reachable) {
  std::vector<std::pair<std::string, std::uint16_t>> services;
  for (const Device& d : devices)
    if (std::find(services.begin(), services.end(), std::pair(d.host, d.port)) == services.end())
      services.emplace_back(d.host, d.port);
  std::vector<char> answered(services.size(), 0);
  platform::run_parallel(services.size(), parallel_cast_service_checks, "cast-reach", [&](std::size_t i) {
    answered[i] = reachable(services[i].first, services[i].second) ? 1 : 0;
  });

  std::vector<Device> out;
  std::map<std::string, std::size_t> per_address;
  for (const Device& d : devices) {
    auto at = std::find(services.begin(), services.end(), std::pair(d.host, d.port)) - services.begin();
    if (!answered[static_cast<std::size_t>(at)]) continue;
    if (per_address[d.host]++ >= max_cast_devices_per_address) continue;
    out.push_back(d);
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
  socket.reset();
  // Instances whose service nobody answers at are left out: they keep no real device's place.
  return reachable_cast_devices(cast_devices_from(findings), [](const std::string& host, std::uint16_t port) {
    return platform::connect_tcp(host, port, cast_service_connect_limit).fd.get() >= 0;
  });
}

}  // namespace cast
