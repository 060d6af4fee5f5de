#include "cast/mdns.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <unordered_map>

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

using Told = MdnsFindings::Told;
using Sender = MdnsFindings::Sender;
template <typename T>
using Heard = MdnsFindings::Heard<T>;
using Texts = std::map<std::string, Heard<std::string>>;

std::size_t owner_bytes(const Told& told, const std::string& owner) {
  std::size_t n = owner.size();
  if (auto s = told.services.find(owner); s != told.services.end()) n += s->second.value.target.size();
  if (auto t = told.texts.find(owner); t != told.texts.end())
    for (const auto& [key, entry] : t->second) n += key.size() + entry.value.size();
  return n;
}

// Changes what the sender's records take from `before` to `after` bytes; false, changing
// nothing, when that would pass its share.
bool resize(Told& told, std::size_t before, std::size_t after) {
  if (after > before && after - before > max_mdns_bytes_per_sender - told.bytes) return false;
  told.bytes = told.bytes - before + after;
  return true;
}

// Whether the sender may keep records of `owner`: it holds some already, or there is room for
// a new owner (its name's bytes taken).
bool hold_owner(MdnsFindings& f, Told& told, const std::string& owner) {
  if (std::find(told.owners.begin(), told.owners.end(), owner) != told.owners.end()) return true;
  return told.owner_sample.admit(told.owners, max_mdns_owners_per_sender, owner, f.random,
                                 [&](const std::string& gone) {
                                   resize(told, owner_bytes(told, gone), 0);
                                   told.addresses.erase(gone);
                                   told.services.erase(gone);
                                   told.texts.erase(gone);
                                 }) &&
         (resize(told, 0, owner.size()) || (std::erase(told.owners, owner), false));
}

// The sender's share, made when it first keeps a record.
Told* share_of(MdnsFindings& f, const Sender& sender) {
  if (auto it = f.told.find(sender); it != f.told.end()) return &it->second;
  bool kept = f.sender_sample
                  .admit(f.senders, max_mdns_senders, sender, f.random, [&](const Sender& gone) { f.told.erase(gone); })
                  .has_value();
  return kept ? &f.told[sender] : nullptr;
}

void take_texts(MdnsFindings& f, Told& told, Texts& entries, std::span<const std::uint8_t> rdata) {
  const std::uint64_t order = ++f.records;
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
      if (entries.size() < max_txt_entries && resize(told, 0, key.size() + value.size()))
        entries.emplace(std::move(key), Heard<std::string>{std::move(value), order});
    } else if (resize(told, e->second.value.size(), value.size())) {
      e->second = {std::move(value), order};
    }
  }
}

void take_instance(MdnsFindings& f, Told& told, const std::string& instance) {
  auto named = std::find_if(told.instances.begin(), told.instances.end(),
                            [&](const MdnsFindings::Named& n) { return n.instance == instance; });
  if (named != told.instances.end()) {
    named->order = ++f.records;
    return;
  }
  if (!resize(told, 0, instance.size())) return;
  bool held = told.instance_sample
                  .admit(told.instances, max_mdns_instances_per_sender, MdnsFindings::Named{instance, ++f.records},
                         f.random, [&](const MdnsFindings::Named& gone) { resize(told, gone.instance.size(), 0); })
                  .has_value();
  if (!held) resize(told, instance.size(), 0);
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

void take_mdns_datagram(MdnsFindings& f, std::span<const std::uint8_t> p, Sender sender) {
  if (p.size() < 12 || !(p[2] & 0x80)) return;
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

    if (type == 1 && length == 4) {
      Told* t = share_of(f, sender);
      if (!t) return;
      if (!hold_owner(f, *t, owner->text)) continue;
      std::uint32_t address = static_cast<std::uint32_t>(rdata[0]) << 24 | rdata[1] << 16 | rdata[2] << 8 | rdata[3];
      t->addresses[owner->text] = {address, ++f.records};
    } else if (type == 33 && length >= 6) {
      auto target = read_dns_name(p, data + 6);
      if (!target) return;
      Told* t = share_of(f, sender);
      if (!t) return;
      if (!hold_owner(f, *t, owner->text)) continue;
      auto known = t->services.find(owner->text);
      std::size_t before = known != t->services.end() ? known->second.value.target.size() : 0;
      if (!resize(*t, before, target->text.size())) continue;
      const std::uint64_t order = ++f.records;
      const std::uint64_t first = known != t->services.end() ? known->second.value.first : order;
      t->services[owner->text] = {{be16(rdata, 4), target->text, first}, order};
    } else if (type == 16) {
      Told* t = share_of(f, sender);
      if (!t) return;
      if (!hold_owner(f, *t, owner->text)) continue;
      take_texts(f, *t, t->texts[owner->text], rdata);
    } else if (type == 12) {
      auto target = read_dns_name(p, data);
      if (!target) return;
      if (!target->text.ends_with(cast_service)) continue;
      Told* t = share_of(f, sender);
      if (!t) return;
      take_instance(f, *t, target->text);
    }
  }
}

std::vector<Device> cast_devices_from(const MdnsFindings& f) {
  // Names are looked up where the findings hold them, uncopied: the rooms can hold many
  // thousands of records.
  // The newest A and SRV record of each name, whoever sent it, and every sender's text
  // entries of each owner.
  std::unordered_map<std::string_view, const Heard<std::uint32_t>*> address_of;
  std::unordered_map<std::string_view, const Heard<MdnsFindings::Service>*> service_of;
  std::unordered_map<std::string_view, std::vector<const Texts*>> texts_of;
  // Each instance named, with the address remembered for it: the sender of the newest PTR
  // record from a known address, else that of the first SRV record from one.
  struct Remembered {
    std::uint64_t order = 0;
    Sender address;
  };
  std::map<std::string_view, Remembered> instances;
  std::unordered_map<std::string_view, Remembered> first_service;
  auto keep_newest = [](auto& newest, const std::string& name, const auto& heard) {
    auto [it, fresh] = newest.try_emplace(name, &heard);
    if (!fresh && heard.order > it->second->order) it->second = &heard;
  };
  for (const auto& [sender, told] : f.told) {
    for (const auto& [name, heard] : told.addresses) keep_newest(address_of, name, heard);
    for (const auto& [owner, heard] : told.services) {
      keep_newest(service_of, owner, heard);
      if (!sender) continue;
      auto [it, fresh] = first_service.try_emplace(owner, Remembered{heard.value.first, sender});
      if (!fresh && heard.value.first < it->second.order) it->second = {heard.value.first, sender};
    }
    for (const auto& [owner, entries] : told.texts) texts_of[owner].push_back(&entries);
    for (const auto& named : told.instances) {
      Remembered& r = instances[named.instance];
      if (sender && (!r.address || named.order > r.order)) r = {named.order, sender};
    }
  }

  std::vector<Device> out;
  out.reserve(instances.size());
  for (const auto& [instance, remembered] : instances) {
    auto service = service_of.find(instance);
    Sender address;
    if (service != service_of.end())
      if (auto a = address_of.find(service->second->value.target); a != address_of.end()) address = a->second->value;
    if (!address) address = remembered.address;
    if (auto s = first_service.find(instance); !address && s != first_service.end()) address = s->second.address;
    if (!address) continue;

    static const std::vector<const Texts*> no_texts;
    auto texts_it = texts_of.find(instance);
    const auto& texts = texts_it != texts_of.end() ? texts_it->second : no_texts;
    auto text = [&](const char* key) -> const std::string* {
      const Heard<std::string>* newest = nullptr;
      for (const Texts* entries : texts)
        if (auto e = entries->find(key); e != entries->end() && (!newest || e->second.order > newest->order))
          newest = &e->second;
      return newest ? &newest->value : nullptr;
    };

    Device d;
    const std::string* id = text("id");
    d.id = "cast:";
    d.id += id ? std::string_view(*id) : instance;
    if (const std::string* fn = text("fn")) d.name = *fn;
    else d.name = instance.substr(0, instance.find('.'));
    if (d.name.empty()) d.name = "Cast device";
    d.kind = "cast";
    if (const std::string* md = text("md")) d.model = *md;
    d.host = platform::ipv4_text(*address);
    std::uint16_t port = service != service_of.end() ? service->second->value.port : 0;
    d.port = port == 0 ? 8009 : port;
    if (const std::string* ca = text("ca")) {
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
