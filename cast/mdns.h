#pragma once
// The mDNS query for Google Cast devices, and the reading of the answers.
#include <cstdint>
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
// neither one address nor one host with many can crowd out the others' records.
inline constexpr std::size_t max_dns_name_bytes = 1024;
inline constexpr int max_dns_pointers = 32;
inline constexpr std::size_t max_mdns_senders = 4096;               // answering addresses with a record kept
inline constexpr std::size_t max_mdns_instances_per_sender = 32;    // Cast instances a sender names
inline constexpr std::size_t max_mdns_owners_per_sender = 32;       // owners of A, SRV and TXT records
inline constexpr std::size_t max_mdns_bytes_per_sender = 16 * 1024;  // names, targets and texts kept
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

// What the answers of one search told, gathered over all datagrams. Records are kept apart by
// the address they came from, each address in a room of its own; when a room is full (for
// senders, or a sender's instances or owners of records), a newcomer takes a random place with
// a fair chance, so that no number of answers, from any addresses, keeps a record out of every
// search. Read together they say what the search heard: of two records for the same name the
// later one stands, whoever sent it (`order` tells which came later).
struct MdnsFindings {
  // The address an answer came from; none when it is not known.
  using Sender = std::optional<std::uint32_t>;
  struct Service {
    std::uint16_t port = 0;
    std::string target;
    std::uint64_t first = 0;  // order of the sender's first SRV record for this owner
  };
  template <typename T>
  struct Heard {
    T value{};
    std::uint64_t order = 0;
  };
  struct Named {
    std::string instance;
    std::uint64_t order = 0;  // of the newest PTR record naming it
  };
  // What one address told: its A, SRV and TXT records by owner, the Cast instances its PTR
  // records named, and what its records take.
  struct Told {
    std::map<std::string, Heard<std::uint32_t>> addresses;
    std::map<std::string, Heard<Service>> services;
    std::map<std::string, std::map<std::string, Heard<std::string>>> texts;
    std::vector<std::string> owners;
    std::vector<Named> instances;
    FairSample owner_sample, instance_sample;
    std::size_t bytes = 0;
  };
  std::map<Sender, Told> told;  // by sender, only senders with a record kept
  std::vector<Sender> senders;  // the same, each in its place
  FairSample sender_sample;
  std::uint64_t records = 0;    // records kept so far: the order of the next
  std::minstd_rand random{std::random_device{}()};
};

void take_mdns_datagram(MdnsFindings& findings, std::span<const std::uint8_t> datagram, MdnsFindings::Sender sender);
// One device per instance named: at the address of its SRV target's A record, else at the
// address remembered for it (the sender of the last PTR record naming it, or without one, of
// its first SRV record); an instance with neither is left out.
std::vector<Device> cast_devices_from(const MdnsFindings& findings);

// The whole search (about 2.5 s); an error text when the socket cannot be set up.
std::variant<std::vector<Device>, std::string> discover_cast_devices();

}  // namespace cast
