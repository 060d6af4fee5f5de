// The reading of mDNS answers: names with compression pointers, records, devices. A name read
// keeps to its cap and goes on where its own bytes end; whatever senders say, each keeps to its
// share of names, instances and text entries and counts exactly what it holds, and every device
// comes from an instance named, at an address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "cast/mdns.h"
#include "commands/text.h"
#include "platform/ipv4.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void name_at(std::span<const std::uint8_t> packet, std::size_t offset) {
  auto name = cast::read_dns_name(packet, offset);
  if (!name) return;
  check(name->text.size() <= cast::max_dns_name_bytes);
  check(vorn::utf8_lossy(name->text) == name->text);
  // The record goes on just past the name's end (a zero byte) or its first pointer.
  check(name->next > offset && name->next <= packet.size());
  bool at_end = packet[name->next - 1] == 0;
  bool after_pointer = name->next >= offset + 2 && packet[name->next - 2] > 191;
  check(at_end || after_pointer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> packet(data, size);
  for (std::size_t offset = 0; offset < size && offset < 64; ++offset) name_at(packet, offset);

  // The same datagram from two senders, and from one whose address is not known.
  cast::MdnsFindings findings;
  cast::take_mdns_datagram(findings, packet, 0x0A000007);
  cast::take_mdns_datagram(findings, packet, 0x0A000008);
  cast::take_mdns_datagram(findings, packet, std::nullopt);
  // Only those three can hold anything, each within its own room, and what each room counts is
  // what it holds.
  check(findings.told.size() <= 3 && findings.senders.size() == findings.told.size());
  std::set<std::string> instances;
  for (const auto& [sender, told] : findings.told) {
    check(told.owners.size() <= cast::max_mdns_owners_per_sender);
    check(told.instances.size() <= cast::max_mdns_instances_per_sender);
    check(told.bytes <= cast::max_mdns_bytes_per_sender);
    std::set<std::string> owners(told.owners.begin(), told.owners.end());
    check(owners.size() == told.owners.size());
    std::size_t bytes = 0;
    for (const auto& owner : told.owners) bytes += owner.size();
    for (const auto& [name, address] : told.addresses) check(owners.count(name) == 1 && address.order <= findings.records);
    for (const auto& [owner, service] : told.services) {
      check(owners.count(owner) == 1 && service.value.target.size() <= cast::max_dns_name_bytes);
      check(service.value.first <= service.order && service.order <= findings.records);
      bytes += service.value.target.size();
    }
    for (const auto& [owner, entries] : told.texts) {
      check(owners.count(owner) == 1 && entries.size() <= cast::max_txt_entries);
      for (const auto& [key, entry] : entries) bytes += key.size() + entry.value.size();
    }
    std::set<std::string> named_here;
    for (const auto& named : told.instances) {
      check(named.order <= findings.records && named_here.insert(named.instance).second);
      bytes += named.instance.size();
    }
    instances.insert(named_here.begin(), named_here.end());
    check(bytes == told.bytes);
  }

  // Every device comes from an instance named, at an address.
  auto devices = cast::cast_devices_from(findings);
  check(devices.size() <= instances.size());
  for (const auto& d : devices)
    check(d.kind == "cast" && d.port != 0 && !d.name.empty() && platform::parse_ipv4(d.host).has_value());
  return 0;
}
