// The reading of mDNS answers: names with compression pointers, records, devices. A name read
// keeps to its cap and goes on where its own bytes end; whatever senders say, each keeps to its
// share of names, instances and text entries, and every device comes from an instance named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "cast/mdns.h"
#include "commands/text.h"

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
  // Only the two known senders can hold anything, each within its own room.
  check(findings.told.size() <= 2 && findings.senders.size() == findings.told.size());
  std::size_t instances = 0;
  for (const auto& [sender, told] : findings.told) {
    check(told.owners.size() <= cast::max_mdns_owners_per_sender);
    check(told.instances.size() <= cast::max_mdns_instances_per_sender);
    check(told.bytes <= cast::max_mdns_bytes_per_sender);
    check(told.services.size() <= told.owners.size() && told.texts.size() <= told.owners.size());
    for (const auto& [owner, entries] : told.texts) {
      check(owner.size() <= cast::max_dns_name_bytes);
      check(entries.size() <= cast::max_txt_entries);
    }
    for (const auto& [owner, service] : told.services) check(service.target.size() <= cast::max_dns_name_bytes);
    instances += told.instances.size();
  }
  // Every instance is held by a sender that kept it.
  check(findings.instances.size() <= instances);
  for (const auto& [instance, sender] : findings.instances) check(findings.told.count(sender) == 1);

  auto devices = cast::cast_devices_from(findings);
  check(devices.size() <= findings.instances.size());
  for (const auto& d : devices) check(d.kind == "cast" && d.port != 0 && !d.name.empty());
  return 0;
}
