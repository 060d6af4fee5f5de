#pragma once
// The mDNS query for Google Cast devices, and the reading of the answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cast/cast_session.h"
#include "cast/fair_sample.h"

namespace cast {

// Limits on what answering devices can make us keep. Each answering address is bounded alone,
// and there is room for thousands of them (about what a desktop's mDNS cache holds), so that
// neither one address nor one host with many can crowd out the others' devices.
inline constexpr std::size_t max_dns_name_bytes = 1024;
inline constexpr int max_dns_pointers = 32;
inline constexpr std::size_t max_mdns_senders = 4096;               // answering addresses with a record kept
inline constexpr std::size_t max_mdns_instances_per_sender = 32;    // Cast instances a sender names
inline constexpr std::size_t max_mdns_owners_per_sender = 32;       // owners of SRV and TXT records
inline constexpr std::size_t max_mdns_bytes_per_sender = 16 * 1024;  // names, targets and texts kept
inline constexpr std::size_t max_txt_entries = 64;                  // per owner
// Of the instances that answer at one address, this many are listed.
inline constexpr std::size_t max_cast_devices_per_address = 8;
inline constexpr auto cast_service_connect_limit = std::chrono::milliseconds(1000);
inline constexpr std::size_t parallel_cast_service_checks = 32;

// The PTR question for "_googlecast._tcp.local", unicast answer asked.
std::vector<std::uint8_t> mdns_query();

struct DnsName {
  std::string text;
  std::size_t next = 0;  // where the record goes on after the name
};
// A possibly compressed name at `offset`; nothing when it runs past the packet or follows a
// 33rd pointer.
std::optional<DnsName> read_dns_name(std::span<const std::uint8_t> packet, std::size_t offset);

// What the answers of one search told, gathered over all datagrams. An instance belongs to the
// address that first named it; only that address's own records describe it. When a room is
// full (for senders, or a sender's instances or owners of records), a newcomer takes a random
// place with a fair chance, so that no number of answers, from any addresses, keeps a device
// out of every search.
struct MdnsFindings {
  struct Service {
    std::optional<std::uint16_t> port;
    std::string target;
  };
  // What one address told: its SRV and TXT records by owner, the instances it holds, and what
  // its records take.
  struct Told {
    std::map<std::string, Service> services;
    std::map<std::string, std::map<std::string, std::string>> texts;
    std::vector<std::string> owners, instances;
    FairSample owner_sample, instance_sample;
    std::size_t bytes = 0;
  };
  std::map<std::uint32_t, Told> told;              // by sender, only senders with a record kept
  std::vector<std::uint32_t> senders;              // the same, each in its place
  FairSample sender_sample;
  std::map<std::string, std::uint32_t> instances;  // each Cast instance a PTR record named, and who holds it
  std::minstd_rand random{std::random_device{}()};
};

void take_mdns_datagram(MdnsFindings& findings, std::span<const std::uint8_t> datagram,
                        std::optional<std::uint32_t> sender);
// One device per instance, at the address that named it; its port, name and the rest from that
// address's own records.
std::vector<Device> cast_devices_from(const MdnsFindings& findings);
// The devices whose service answers a connection (`reachable` asked once per host and port), at
// most a few per address, in order.
std::vector<Device> reachable_cast_devices(const std::vector<Device>& devices,
                                           const std::function<bool(const std::string& host, std::uint16_t port)>& reachable);

// The whole search (about 2.5 s, then at most a second to reach the services found); an error text when the socket cannot be set up.
std::variant<std::vector<Device>, std::string> discover_cast_devices();

}  // namespace cast
