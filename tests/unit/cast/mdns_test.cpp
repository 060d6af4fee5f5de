// The mDNS query and the reading of answers: names with compression, records, devices.
#include "cast/mdns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "unit/ipv4_literal.h"

namespace cast {
namespace {

using Packet = std::vector<std::uint8_t>;

// Big-endian, as DNS fields are.
void put16(Packet& p, unsigned v) {
  p.push_back(static_cast<std::uint8_t>(v >> 8));
  p.push_back(static_cast<std::uint8_t>(v));
}
// Writes a dotted name as length-prefixed labels and a closing zero byte, with no compression:
// "tv.local" becomes 2 t v 5 l o c a l 0, and an empty name is the zero byte alone.
void put_name(Packet& p, const std::string& name) {
  std::size_t at = 0;
  while (at < name.size()) {
    auto dot = name.find('.', at);
    std::string label = name.substr(at, dot - at);
    p.push_back(static_cast<std::uint8_t>(label.size()));
    p.insert(p.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  p.push_back(0);
}
// Class 0x8001 is class IN with the mDNS cache-flush bit; then come a TTL of 120 seconds and the
// data's length.
void put_record(Packet& p, const std::string& owner, unsigned type, const Packet& data) {
  put_name(p, owner);
  put16(p, type);
  put16(p, 0x8001);
  p.insert(p.end(), {0, 0, 0, 120});
  put16(p, static_cast<unsigned>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
}
// A header with id 0, flags 0x8400 (the response and authoritative bits), no questions, `records`
// answers and no other records.
Packet response(unsigned records) {
  Packet p = {0, 0, 0x84, 0};
  put16(p, 0);
  put16(p, records);
  put16(p, 0);
  put16(p, 0);
  return p;
}
// SRV data: priority and weight of zero, then the port and the target.
Packet srv(unsigned port, const std::string& target) {
  Packet d = {0, 0, 0, 0};
  put16(d, port);
  put_name(d, target);
  return d;
}
// TXT data: each entry behind its one-byte length.
Packet txt(std::initializer_list<std::string> entries) {
  Packet d;
  for (const auto& e : entries) {
    d.push_back(static_cast<std::uint8_t>(e.size()));
    d.insert(d.end(), e.begin(), e.end());
  }
  return d;
}
Packet ptr(const std::string& target) {
  Packet d;
  put_name(d, target);
  return d;
}
using testing_support::ip;

// One question and no other counts, then the service name as labels, type 12 (PTR) and class
// 0x8001, whose top bit asks for a unicast reply.
TEST(Mdns, QueryIsThePtrQuestionWithTheUnicastBit) {
  Packet want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 11};
  for (char c : std::string("_googlecast")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(4);
  for (char c : std::string("_tcp")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(5);
  for (char c : std::string("local")) want.push_back(static_cast<std::uint8_t>(c));
  want.insert(want.end(), {0, 0x00, 0x0C, 0x80, 0x01});
  EXPECT_EQ(mdns_query(), want);
}

TEST(Mdns, NamesWithPointers) {
  Packet p(12, 0);
  put_name(p, "tv._googlecast._tcp.local");  // at 12
  // "x" then a pointer to "_googlecast..." (offset 15).
  std::size_t second = p.size();
  p.insert(p.end(), {1, 'x', 0xC0, 15});
  // The first name holds "tv" at 12 to 14 and "_googlecast" from 15, which is why the pointer
  // targets 15. next is where reading resumes: after the closing zero byte, or after the first
  // pointer followed.
  auto a = read_dns_name(p, 12);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "tv._googlecast._tcp.local");
  EXPECT_EQ(a->next, second);
  auto b = read_dns_name(p, second);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "x._googlecast._tcp.local");
  EXPECT_EQ(b->next, second + 4);  // just after the first pointer

  // A pointer to itself: given up after 32 jumps, not followed for ever.
  Packet loop(12, 0);
  loop.insert(loop.end(), {0xC0, 12});
  EXPECT_FALSE(read_dns_name(loop, 12));
  // Two pointers pointing at each other, with a label between.
  Packet pair(12, 0);
  // Bytes from 12: the label "a" at 12, a pointer at 14 to 16, and at 16 a pointer back to 12, so
  // the walk never reaches a zero byte.
  pair.insert(pair.end(), {1, 'a', 0xC0, 16, 0xC0, 12});
  EXPECT_FALSE(read_dns_name(pair, 12));
  // 32 pointers are followed; a 33rd is not.
  auto chain = [](int pointers) {
    Packet c(12, 0);
    // Pointer i sits at 12 + 2i and points at the next one, and the last points at the label "z",
    // so chain(n) needs exactly n jumps.
    for (int i = 0; i < pointers; ++i) c.insert(c.end(), {0xC0, static_cast<std::uint8_t>(12 + 2 * (i + 1))});
    c.insert(c.end(), {1, 'z', 0});
    return c;
  };
  EXPECT_TRUE(read_dns_name(chain(32), 12));
  EXPECT_FALSE(read_dns_name(chain(33), 12));
  // A pointer past the end, a pointer cut in half, a label past the end.
  Packet past(12, 0);
  // Offset 255 lies past this 14-byte packet. The three cases after it are a lone pointer byte, a
  // label of 5 with only 2 bytes after it, and a label with no closing zero.
  past.insert(past.end(), {0xC0, 0xFF});
  EXPECT_FALSE(read_dns_name(past, 12));
  EXPECT_FALSE(read_dns_name(Packet{0xC0}, 0));
  EXPECT_FALSE(read_dns_name(Packet{5, 'a', 'b'}, 0));
  EXPECT_FALSE(read_dns_name(Packet{1, 'a'}, 0));
  EXPECT_FALSE(read_dns_name(Packet{}, 0));
}

// Five records: the PTR to the instance, its SRV (port 8009, target abc.local), its TXT, the A
// record of abc.local and an unrelated A record. TXT entries without '=' or with an empty key
// leave the others intact, and ca=2052 gives audio_only.
TEST(Mdns, AnswersMakeCastDevices) {
  MdnsFindings f;
  Packet p = response(5);
  put_record(p, "_googlecast._tcp.local", 12, ptr("Chromecast-abc._googlecast._tcp.local"));
  put_record(p, "Chromecast-abc._googlecast._tcp.local", 33, srv(8009, "abc.local"));
  put_record(p, "Chromecast-abc._googlecast._tcp.local", 16,
             txt({"id=abc123", "fn=Kitchen speaker", "md=Google Home", "ca=2052", "novalue", "=empty"}));
  put_record(p, "abc.local", 1, {192, 168, 1, 40});
  put_record(p, "other.local", 1, {192, 168, 1, 41});
  take_mdns_datagram(f, p, ip("192.168.1.2"));
  auto devices = cast_devices_from(f);
  ASSERT_EQ(devices.size(), 1u);
  const Device& d = devices[0];
  EXPECT_EQ(d.id, "cast:abc123");
  EXPECT_EQ(d.name, "Kitchen speaker");
  EXPECT_EQ(d.kind, "cast");
  EXPECT_EQ(d.model, "Google Home");
  EXPECT_EQ(d.host, "192.168.1.40");  // its SRV target's A record, not where it answered
  EXPECT_EQ(d.port, 8009);
  EXPECT_TRUE(d.audio_only);
}

// No A record exists for nowhere.local, so the host is the sender's address. Port 0 becomes 8009.
// With no fn the name is the instance's first label, but an empty fn gives "Cast device". With no
// id the id is "cast:" plus the instance name, but an empty id leaves just "cast:". ca=4101,
// ca=four and an empty ca all leave audio_only false.
TEST(Mdns, DefaultsAndTheSenderFallBack) {
  struct Case {
    std::vector<std::string> texts;
    unsigned port;
    const char *id, *name;
    int port_want;
    bool audio_only;
  } cases[] = {
      {{}, 0, "cast:Den TV._googlecast._tcp.local", "Den TV", 8009, false},
      {{"ca=4101"}, 8010, "cast:Den TV._googlecast._tcp.local", "Den TV", 8010, false},
      {{"ca=2052", "fn="}, 8009, "cast:Den TV._googlecast._tcp.local", "Cast device", 8009, true},
      {{"ca=four"}, 8009, "cast:Den TV._googlecast._tcp.local", "Den TV", 8009, false},
      {{"ca=", "id="}, 8009, "cast:", "Den TV", 8009, false},
  };
  for (const auto& c : cases) {
    MdnsFindings f;
    // Two records, or three when the case has text entries, so that the header count matches.
    Packet p = response(c.texts.empty() ? 2 : 3);
    put_record(p, "_googlecast._tcp.local", 12, ptr("Den TV._googlecast._tcp.local"));
    put_record(p, "Den TV._googlecast._tcp.local", 33, srv(c.port, "nowhere.local"));
    if (!c.texts.empty()) {
      Packet t;
      for (const auto& e : c.texts) {
        t.push_back(static_cast<std::uint8_t>(e.size()));
        t.insert(t.end(), e.begin(), e.end());
      }
      put_record(p, "Den TV._googlecast._tcp.local", 16, t);
    }
    take_mdns_datagram(f, p, ip("10.0.0.7"));
    auto devices = cast_devices_from(f);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, c.id);
    EXPECT_EQ(devices[0].name, c.name);
    EXPECT_EQ(devices[0].host, "10.0.0.7");
    EXPECT_EQ(devices[0].port, c.port_want);
    EXPECT_EQ(devices[0].audio_only, c.audio_only);
  }
  // An instance whose name is empty up to its first dot (its first label starts with one) is a
  // "Cast device".
  MdnsFindings f;
  Packet p = response(1);
  // A label of two bytes, ".x", so the instance's text begins with a dot; the service name follows
  // as further labels.
  Packet target = {2, '.', 'x'};
  put_name(target, "_googlecast._tcp.local");
  put_record(p, "_googlecast._tcp.local", 12, target);
  take_mdns_datagram(f, p, ip("10.0.0.7"));
  auto devices = cast_devices_from(f);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Cast device");
}

TEST(Mdns, WhatDoesNotCount) {
  MdnsFindings f;
  // A query (no response bit), a datagram shorter than a header, another service, a record cut short.
  Packet query = response(1);
  // Clearing flags byte 2 drops the response bit.
  query[2] = 0;
  put_record(query, "_googlecast._tcp.local", 12, ptr("q._googlecast._tcp.local"));
  take_mdns_datagram(f, query, ip("10.0.0.7"));
  take_mdns_datagram(f, Packet{0, 0, 0x84}, ip("10.0.0.7"));
  Packet other = response(1);
  put_record(other, "_airplay._tcp.local", 12, ptr("speaker._airplay._tcp.local"));
  take_mdns_datagram(f, other, ip("10.0.0.7"));
  Packet cut = response(2);
  put_record(cut, "_googlecast._tcp.local", 12, ptr("first._googlecast._tcp.local"));
  put_record(cut, "_googlecast._tcp.local", 12, ptr("second._googlecast._tcp.local"));
  // Cutting 3 bytes leaves the second PTR unreadable; the first, already complete, still lists
  // "first".
  cut.resize(cut.size() - 3);
  take_mdns_datagram(f, cut, ip("10.0.0.7"));
  auto devices = cast_devices_from(f);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "first");
}

TEST(Mdns, OneSenderCannotCrowdOutAnother) {
  MdnsFindings f;
  // One host floods: instances, and owners of every record kind, far past its share.
  for (int i = 0; i < 500; ++i) {
    std::string name = "tv" + std::to_string(i) + "._googlecast._tcp.local";
    Packet p = response(4);
    put_record(p, "_googlecast._tcp.local", 12, ptr(name));
    put_record(p, name, 33, srv(8009, "host" + std::to_string(i) + ".local"));
    put_record(p, name, 16, txt({"fn=Flood " + std::to_string(i)}));
    put_record(p, "host" + std::to_string(i) + ".local", 1, {10, 0, 0, 7});
    take_mdns_datagram(f, p, ip("10.0.0.7"));
  }
  // Then the real device answers, from its own address.
  Packet real = response(4);
  put_record(real, "_googlecast._tcp.local", 12, ptr("Den._googlecast._tcp.local"));
  put_record(real, "Den._googlecast._tcp.local", 33, srv(8010, "den.local"));
  put_record(real, "Den._googlecast._tcp.local", 16, txt({"fn=Den TV", "id=den1"}));
  put_record(real, "den.local", 1, {10, 0, 0, 20});
  take_mdns_datagram(f, real, ip("10.0.0.20"));

  // Every instance its share holds is listed, all at its one address.
  auto devices = cast_devices_from(f);
  std::size_t flood = 0;
  for (const Device& d : devices) flood += d.host == "10.0.0.7";
  EXPECT_EQ(flood, max_mdns_instances_per_sender);
  auto den = std::find_if(devices.begin(), devices.end(), [](const Device& d) { return d.id == "cast:den1"; });
  ASSERT_NE(den, devices.end());
  EXPECT_EQ(den->name, "Den TV");
  EXPECT_EQ(den->host, "10.0.0.20");
  EXPECT_EQ(den->port, 8010);

  // Senders past the cap are not heard at all.
  MdnsFindings many;
  // max_mdns_senders + 1 consecutive addresses, each naming one instance, leave exactly
  // max_mdns_senders devices.
  for (std::uint32_t i = 0; i <= max_mdns_senders; ++i) {
    Packet p = response(1);
    put_record(p, "_googlecast._tcp.local", 12, ptr("tv" + std::to_string(i) + "._googlecast._tcp.local"));
    take_mdns_datagram(many, p, ip("10.1.0.1") + i);
  }
  EXPECT_EQ(cast_devices_from(many).size(), max_mdns_senders);
}

// A name of `size` text bytes: labels of 63 bytes and a last one of what is left.
Packet long_name(std::size_t size) {
  Packet p;
  std::size_t text = 0;
  // Each full label adds 63 bytes and a dot. For size 130, two labels bring text to 128, and a
  // last label of 2 makes 63 + 1 + 63 + 1 + 2 = 130.
  while (size - text > 64) {
    p.push_back(63);
    p.insert(p.end(), 63, 'n');
    text += 64;  // with the dot
  }
  p.push_back(static_cast<std::uint8_t>(size - text));
  p.insert(p.end(), size - text, 'n');
  p.push_back(0);
  return p;
}

// The text length counts the dots between labels. A name up to max_dns_name_bytes is read with
// next just past its closing zero, and one byte more makes the whole read fail.
TEST(Mdns, NamesUpToTheirCapAreReadAndNoLonger) {
  struct Case {
    std::size_t size;
    bool read;
  } cases[] = {{1, true}, {max_dns_name_bytes - 1, true}, {max_dns_name_bytes, true},
               {max_dns_name_bytes + 1, false}, {4 * max_dns_name_bytes, false}};
  for (const auto& c : cases) {
    Packet p = long_name(c.size);
    auto name = read_dns_name(p, 0);
    ASSERT_EQ(name.has_value(), c.read) << c.size;
    if (name) {
      EXPECT_EQ(name->text.size(), c.size);
      EXPECT_EQ(name->next, p.size());
    }
  }
}

TEST(Mdns, TextRecordsAreCappedPerSenderAndPerOwner) {
  MdnsFindings f;
  // One sender names 10 addresses, then text records for 100 owners: together they hold the
  // owners its share allows, one datagram after another.
  for (int i = 0; i < 110; ++i) {
    // Datagrams 0 to 9 each carry one A record and the rest one TXT record, each for a new name.
    Packet p = response(1);
    if (i < 10) put_record(p, "host" + std::to_string(i) + ".local", 1, {10, 0, 0, 7});
    else put_record(p, "owner" + std::to_string(i) + ".local", 16, txt({"fn=x"}));
    take_mdns_datagram(f, p, ip("10.0.0.7"));
  }
  const auto& flooder = f.told.at(ip("10.0.0.7"));
  // A record names and TXT owners draw on one count: between them they fill the cap exactly.
  EXPECT_EQ(flooder.owners.size(), max_mdns_owners_per_sender);
  EXPECT_EQ(flooder.addresses.size() + flooder.texts.size(), max_mdns_owners_per_sender);

  // Another sender still has its own share; its owner keeps the first 64 keys it names, and
  // those keys take later values.
  Packet many = response(2);
  Packet entries;
  // max_txt_entries + 36 entries, k0=v, k1=v and on, go in one record. A second record for the
  // same owner then updates k0 and brings the new key "late", which finds the owner full.
  for (std::size_t i = 0; i < max_txt_entries + 36; ++i) {
    std::string e = "k" + std::to_string(i) + "=v";
    entries.push_back(static_cast<std::uint8_t>(e.size()));
    entries.insert(entries.end(), e.begin(), e.end());
  }
  put_record(many, "Den._googlecast._tcp.local", 16, entries);
  put_record(many, "Den._googlecast._tcp.local", 16, txt({"k0=later", "late=no"}));
  take_mdns_datagram(f, many, ip("10.0.0.20"));
  const auto& texts = f.told.at(ip("10.0.0.20")).texts;
  ASSERT_TRUE(texts.count("Den._googlecast._tcp.local"));
  const auto& kept = texts.at("Den._googlecast._tcp.local");
  EXPECT_EQ(kept.size(), max_txt_entries);
  EXPECT_TRUE(kept.count("k" + std::to_string(max_txt_entries - 1)));
  EXPECT_FALSE(kept.count("k" + std::to_string(max_txt_entries)));
  EXPECT_FALSE(kept.count("late"));
  EXPECT_EQ(kept.at("k0").value, "later");
}

// The real device's full answer.
Packet den_answer(const std::string& address_record) {
  Packet p = response(4);
  put_record(p, "_googlecast._tcp.local", 12, ptr("Den._googlecast._tcp.local"));
  put_record(p, "Den._googlecast._tcp.local", 33, srv(8010, "den.local"));
  put_record(p, "Den._googlecast._tcp.local", 16, txt({"fn=Den TV", "id=den1"}));
  Packet a;
  // Each dotted part of the address text becomes one byte of the A record's data, via stoi.
  for (std::size_t at = 0;;) {
    auto dot = address_record.find('.', at);
    a.push_back(static_cast<std::uint8_t>(std::stoi(address_record.substr(at, dot - at))));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  put_record(p, "den.local", 1, a);
  return p;
}

// One record of an answer.
struct Record {
  std::string owner;
  unsigned type;
  Packet data;
};
Packet answer(const std::vector<Record>& records) {
  Packet p = response(static_cast<unsigned>(records.size()));
  for (const auto& r : records) put_record(p, r.owner, r.type, r.data);
  return p;
}
const std::string den_instance = "Den._googlecast._tcp.local";
Record den_ptr() { return {"_googlecast._tcp.local", 12, ptr(den_instance)}; }
Record den_srv(unsigned port, const std::string& target) { return {den_instance, 33, srv(port, target)}; }
Record den_txt(std::initializer_list<std::string> entries) { return {den_instance, 16, txt(entries)}; }
// The shifts put the top byte of ip's number first, so the four data bytes follow the dotted parts
// in order.
Record a_record(const std::string& name, const char* address) {
  std::uint32_t a = ip(address);
  return {name, 1, {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                    static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)}};
}

// Records are taken as they come, from whoever sends them: A records by name, SRV and TXT
// records for any owner, the later replacing the earlier; a device is at its SRV target's A
// record, else where the last PTR record naming it came from (or, with none from a known
// address, its first SRV record).
TEST(Mdns, ADeviceIsWhereItsRecordsSay) {
  // unknown is a default Sender, which the cases use for an answer whose address is not known.
  const MdnsFindings::Sender device = ip("10.0.0.20"), other = ip("10.0.0.66"), unknown;
  const Packet full = answer({den_ptr(), den_srv(8010, "den.local"), den_txt({"fn=Den TV", "id=den1"}),
                              a_record("den.local", "10.0.0.20")});
  const Packet rival = answer({den_ptr(), den_srv(9999, "rival.local"), den_txt({"fn=Rival", "md=Evil"}),
                               a_record("rival.local", "10.0.0.66")});
  // Each case feeds its datagrams in order into fresh findings; name, port and id default to what
  // the full answer gives.
  struct Case {
    const char* what;
    std::vector<std::pair<Packet, MdnsFindings::Sender>> datagrams;
    const char* host;  // nothing: not listed
    const char* name = "Den TV";
    int port = 8010;
    const char* id = "cast:den1";
  } cases[] = {
      {"its A record names another address than the one that answered",
       {{answer({den_ptr(), den_srv(8010, "den.local"), den_txt({"fn=Den TV", "id=den1"}),
                 a_record("den.local", "10.0.0.30")}), device}},
       "10.0.0.30"},
      {"without an A record: where it answered", {{answer({den_ptr(), den_srv(8010, "den.local"), den_txt({"fn=Den TV", "id=den1"})}), device}},
       "10.0.0.20"},
      {"a later PTR record from another address moves it there",
       {{answer({den_ptr(), den_srv(8010, "den.local"), den_txt({"fn=Den TV", "id=den1"})}), device},
        {answer({den_ptr()}), other}},
       "10.0.0.66"},
      {"but not away from its A record", {{full, device}, {answer({den_ptr()}), other}}, "10.0.0.20"},
      {"a later A record for its target, from anyone", {{full, device}, {answer({a_record("den.local", "10.0.0.30")}), other}},
       "10.0.0.30"},
      {"another address's later records", {{full, device}, {rival, other}}, "10.0.0.66", "Rival", 9999},
      {"another address's SRV and TXT records without a PTR",
       {{full, device}, {answer({den_srv(9999, "rival.local"), den_txt({"fn=Rival"}), a_record("rival.local", "10.0.0.66")}), other}},
       "10.0.0.66", "Rival", 9999},
      {"another address's records before the device's", {{rival, other}, {full, device}}, "10.0.0.20"},
      {"text entries merged by key, the later standing", {{full, device}, {answer({den_txt({"fn=Den", "md=M"})}), other}},
       "10.0.0.20", "Den"},
      {"an SRV record before the PTR does not keep its sender",
       {{answer({den_srv(8010, "nowhere.local")}), other}, {answer({den_ptr()}), device}}, "10.0.0.20", "Den", 8010,
       "cast:Den._googlecast._tcp.local"},
      {"the first SRV record's sender when no PTR came from a known address",
       {{answer({den_ptr()}), unknown}, {answer({den_srv(8010, "nowhere.local")}), other},
        {answer({den_srv(8011, "nowhere.local")}), device}, {answer({den_srv(8012, "nowhere.local")}), other}},
       "10.0.0.66", "Den", 8012, "cast:Den._googlecast._tcp.local"},
      {"records from an unknown address count", {{full, unknown}}, "10.0.0.20"},
      {"neither an A record nor a sender", {{answer({den_ptr(), den_srv(8010, "den.local")}), unknown}}, nullptr},
      {"records without a PTR naming it", {{answer({den_srv(8010, "den.local"), a_record("den.local", "10.0.0.20")}), device}},
       nullptr},
  };
  for (const auto& c : cases) {
    MdnsFindings f;
    for (const auto& [datagram, from] : c.datagrams) take_mdns_datagram(f, datagram, from);
    auto devices = cast_devices_from(f);
    // A null host means the case expects no device at all.
    if (!c.host) {
      EXPECT_TRUE(devices.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(devices.size(), 1u) << c.what;
    EXPECT_EQ(devices[0].host, c.host) << c.what;
    EXPECT_EQ(devices[0].name, c.name) << c.what;
    EXPECT_EQ(devices[0].port, c.port) << c.what;
    EXPECT_EQ(devices[0].id, c.id) << c.what;
  }
}

TEST(Mdns, AnAnswerThatKeepsNothingTakesNoRoom) {
  MdnsFindings f;
  // Thousands of addresses answer with nothing, with another service's instances, and with
  // records that cannot be read.
  Packet other = response(1);
  put_record(other, "_airplay._tcp.local", 12, ptr("speaker._airplay._tcp.local"));
  Packet cut = response(1);
  put_record(cut, "den.local", 1, {10, 0, 0, 66});
  // Dropping the last byte leaves the A record's data one byte short of its stated length.
  cut.pop_back();
  for (std::uint32_t i = 0; i < 3 * max_mdns_senders; ++i) {
    // Senders take turns among an empty answer, another service's PTR and the cut record, each
    // from a new address.
    const Packet& p = i % 3 == 0 ? response(0) : i % 3 == 1 ? other : cut;
    take_mdns_datagram(f, p, ip("10.8.0.1") + i);
  }
  EXPECT_TRUE(f.told.empty());
  // Room for thousands of senders that keep something: all but one taken, the device still has its place.
  for (std::uint32_t i = 0; i + 1 < max_mdns_senders; ++i) {
    Packet p = response(1);
    put_record(p, "_googlecast._tcp.local", 12, ptr("tv" + std::to_string(i) + "._googlecast._tcp.local"));
    take_mdns_datagram(f, p, ip("10.9.0.1") + i);
  }
  // This checks that the device's place is tested behind a few thousand other senders at least.
  EXPECT_GE(max_mdns_senders, 4000u);
  take_mdns_datagram(f, den_answer("10.0.0.20"), ip("10.0.0.20"));
  auto devices = cast_devices_from(f);
  // max_mdns_senders - 1 flood devices plus the device itself.
  EXPECT_EQ(devices.size(), max_mdns_senders);
  auto den = std::find_if(devices.begin(), devices.end(), [](const Device& d) { return d.id == "cast:den1"; });
  ASSERT_NE(den, devices.end());
  EXPECT_EQ(den->host, "10.0.0.20");
}

// Owners of A, SRV and TXT records, whatever their mix, up to the sender's share of names;
// another sender's share is its own; and what a share holds in bytes is bounded.
TEST(Mdns, EachSendersShareOfNamesIsCapped) {
  // The SRV and TXT records of row i share the owner o<i>, while its A record is for h<i>. So the
  // names a row brings are max(services, texts) + addresses: 120 for "all three" and 13 for "a
  // few", before the cap.
  struct Case {
    const char* what;
    int services, texts, addresses;
  } cases[] = {{"services", 100, 0, 0}, {"texts", 0, 100, 0}, {"addresses", 0, 0, 100}, {"all three", 60, 60, 60},
               {"a few", 10, 5, 3}};
  for (const auto& c : cases) {
    MdnsFindings f;
    for (int i = 0; i < std::max({c.services, c.texts, c.addresses}); ++i) {
      Packet p = response(static_cast<unsigned>((i < c.services) + (i < c.texts) + (i < c.addresses)));
      std::string owner = "o" + std::to_string(i) + "._googlecast._tcp.local";
      if (i < c.services) put_record(p, owner, 33, srv(8009, "h.local"));
      if (i < c.texts) put_record(p, owner, 16, txt({"fn=x"}));
      if (i < c.addresses) put_record(p, "h" + std::to_string(i) + ".local", 1, {10, 0, 0, 7});
      take_mdns_datagram(f, p, ip("10.0.0.7"));
    }
    const auto& told = f.told.at(ip("10.0.0.7"));
    const std::size_t names = static_cast<std::size_t>(std::max(c.services, c.texts) + c.addresses);
    EXPECT_EQ(told.owners.size(), std::min(names, max_mdns_owners_per_sender)) << c.what;
    // The owners list and the names that hold A, SRV or TXT records must be the same set, so a
    // name past the cap keeps no record.
    std::set<std::string> owners(told.owners.begin(), told.owners.end()), with_records;
    for (const auto& [owner, service] : told.services) with_records.insert(owner);
    for (const auto& [owner, texts] : told.texts) with_records.insert(owner);
    for (const auto& [name, address] : told.addresses) with_records.insert(name);
    EXPECT_EQ(with_records, owners) << c.what;
    // A second sender, arriving after the first has filled its share, still keeps its own SRV
    // record.
    take_mdns_datagram(f, den_answer("10.0.0.20"), ip("10.0.0.20"));
    EXPECT_EQ(f.told.at(ip("10.0.0.20")).services.size(), 1u) << c.what;
  }
  // Long texts for many owners: the share stops at its bytes.
  MdnsFindings f;
  for (int i = 0; i < 30; ++i) {
    Packet p = response(1);
    std::vector<std::string> entries;
    // Each entry is a 2-byte key and a 240-byte value, so a record adds 968 bytes plus its owner's
    // 8 or 9, under 1024. Being within 1024 bytes of the cap therefore shows the share was filled
    // until about one more record would pass it.
    for (int k = 0; k < 4; ++k) entries.push_back("k" + std::to_string(k) + "=" + std::string(240, 'v'));
    put_record(p, "o" + std::to_string(i) + ".local", 16, txt({entries[0], entries[1], entries[2], entries[3]}));
    take_mdns_datagram(f, p, ip("10.0.0.7"));
  }
  std::size_t kept = 0;
  for (const auto& [owner, entries] : f.told.at(ip("10.0.0.7")).texts) {
    kept += owner.size();
    for (const auto& [k, v] : entries) kept += k.size() + v.value.size();
  }
  EXPECT_LE(kept, max_mdns_bytes_per_sender);
  EXPECT_GT(kept, max_mdns_bytes_per_sender - 1024);
}

// Past the room, answers before or after the device's own, from its address or from countless
// others, make it less likely to be kept in one search and never keep it out of all.
TEST(Mdns, NoFloodOfAnswersKeepsADeviceOutOfEverySearch) {
  struct Case {
    const char* what;
    std::size_t before, after;
    bool from_its_own_address;
  } cases[] = {
      {"instances from the device's address before its answer", 100, 0, true},
      {"instances from the device's address before and after", 50, 50, true},
      {"other addresses before its answer", 2 * max_mdns_senders, 0, false},
      {"other addresses before and after", max_mdns_senders, max_mdns_senders, false},
  };
  const std::uint32_t device = ip("10.0.0.20");
  for (const auto& c : cases) {
    int searches_kept = 0;
    const int searches = 30;
    for (int search = 0; search < searches; ++search) {
      MdnsFindings f;
      // A different seed for each search makes the findings' random engine draw differently from
      // search to search, yet the same on every run.
      f.random.seed(static_cast<std::uint32_t>(search + 1));
      auto flood = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i) {
          std::string name = "forged" + std::to_string(i) + "._googlecast._tcp.local";
          Packet p = response(2);
          put_record(p, "_googlecast._tcp.local", 12, ptr(name));
          put_record(p, name, 33, srv(9000, "x.local"));
          // Forged answers come either all from the device's own address or each from a new
          // address counting up from 10.8.0.1.
          take_mdns_datagram(f, p, c.from_its_own_address ? device : ip("10.8.0.1") + static_cast<std::uint32_t>(i));
        }
      };
      flood(0, c.before);
      take_mdns_datagram(f, den_answer("10.0.0.20"), device);
      flood(c.before, c.after);
      // Only the real answer gives id den1 with port 8010; forged instances use port 9000.
      for (const Device& d : cast_devices_from(f)) searches_kept += d.id == "cast:den1" && d.port == 8010;
      EXPECT_LE(f.told.size(), max_mdns_senders);
    }
    // The device is kept in some searches but not all: past the room, whether it stays depends on
    // the draw.
    EXPECT_GT(searches_kept, 0) << c.what;
    EXPECT_LT(searches_kept, searches) << c.what;
  }
}

}  // namespace
}  // namespace cast
