#pragma once
// The mDNS query for Google Cast devices, and the reading of the answers.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cast/cast_session.h"

namespace cast {

// Limits on what answering devices can make us keep. Each sender is bounded alone, so that
// none can crowd out the others' devices.
inline constexpr std::size_t max_dns_name_bytes = 1024;
inline constexpr int max_dns_pointers = 32;
inline constexpr std::size_t max_mdns_senders = 64;                 // answering addresses per search
inline constexpr std::size_t max_mdns_instances_per_sender = 8;     // Cast instances a sender names
inline constexpr std::size_t max_mdns_names_per_sender = 32;        // owners of address, SRV and TXT records
inline constexpr std::size_t max_txt_entries = 64;                  // per owner

// The PTR question for "_googlecast._tcp.local", unicast answer asked.
std::vector<std::uint8_t> mdns_query();

struct DnsName {
  std::string text;
  std::size_t next = 0;  // where the record goes on after the name
};
// A possibly compressed name at `offset`; nothing when it runs past the packet or follows a
// 33rd pointer.
std::optional<DnsName> read_dns_name(std::span<const std::uint8_t> packet, std::size_t offset);

// What the answers of one search told, gathered over all datagrams.
struct MdnsFindings {
  struct Service {
    std::optional<std::uint16_t> port;
    std::string target;
  };
  std::map<std::string, std::uint32_t> addresses;  // A records
  std::map<std::string, Service> services;         // SRV records, by owner
  std::map<std::string, std::map<std::string, std::string>> texts;  // TXT records, by owner
  std::map<std::string, std::uint32_t> senders;    // who answered for an instance
  std::set<std::string> instances;                 // the Cast instances a PTR record named
  // What each sender has added (none: a sender whose address is not known).
  struct Share {
    std::size_t instances = 0, names = 0;
  };
  std::map<std::optional<std::uint32_t>, Share> shares;
};

void take_mdns_datagram(MdnsFindings& findings, std::span<const std::uint8_t> datagram,
                        std::optional<std::uint32_t> sender);
std::vector<Device> cast_devices_from(const MdnsFindings& findings);

// The whole search (about 2.5 s); an error text when the socket cannot be set up.
std::variant<std::vector<Device>, std::string> discover_cast_devices();

}  // namespace cast
