// The mDNS query and the reading of answers: names with compression, records, devices.
#include "cast/mdns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ipv4.h"

namespace cast {
namespace {

using Packet = std::vector<std::uint8_t>;

void put16(Packet& p, unsigned v) {
  p.push_back(static_cast<std::uint8_t>(v >> 8));
  p.push_back(static_cast<std::uint8_t>(v));
}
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
void put_record(Packet& p, const std::string& owner, unsigned type, const Packet& data) {
  put_name(p, owner);
  put16(p, type);
  put16(p, 0x8001);
  p.insert(p.end(), {0, 0, 0, 120});
  put16(p, static_cast<unsigned>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
}
Packet response(unsigned records) {
  Packet p = {0, 0, 0x84, 0};
  put16(p, 0);
  put16(p, records);
  put16(p, 0);
  put16(p, 0);
  return p;
}
Packet srv(unsigned port, const std::string& target) {
  Packet d = {0, 0, 0, 0};
  put16(d, port);
  put_name(d, target);
  return d;
}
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
std::uint32_t ip(const char* t) { return *platform::parse_ipv4(t); }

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
  pair.insert(pair.end(), {1, 'a', 0xC0, 16, 0xC0, 12});
  EXPECT_FALSE(read_dns_name(pair, 12));
  // 32 pointers are followed; a 33rd is not.
  auto chain = [](int pointers) {
    Packet c(12, 0);
    for (int i = 0; i < pointers; ++i) c.insert(c.end(), {0xC0, static_cast<std::uint8_t>(12 + 2 * (i + 1))});
    c.insert(c.end(), {1, 'z', 0});
    return c;
  };
  EXPECT_TRUE(read_dns_name(chain(32), 12));
  EXPECT_FALSE(read_dns_name(chain(33), 12));
  // A pointer past the end, a pointer cut in half, a label past the end.
  Packet past(12, 0);
  past.insert(past.end(), {0xC0, 0xFF});
  EXPECT_FALSE(read_dns_name(past, 12));
  EXPECT_FALSE(read_dns_name(Packet{0xC0}, 0));
  EXPECT_FALSE(read_dns_name(Packet{5, 'a', 'b'}, 0));
  EXPECT_FALSE(read_dns_name(Packet{1, 'a'}, 0));
  EXPECT_FALSE(read_dns_name(Packet{}, 0));
}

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
  EXPECT_EQ(d.host, "192.168.1.40");  // the SRV target's address, not the sender's
  EXPECT_EQ(d.port, 8009);
  EXPECT_TRUE(d.audio_only);
}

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
  cut.resize(cut.size() - 3);
  take_mdns_datagram(f, cut, ip("10.0.0.7"));
  auto devices = cast_devices_from(f);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "first");
  // An instance with neither an address nor a sender is left out.
  MdnsFindings none;
  Packet p = response(1);
  put_record(p, "_googlecast._tcp.local", 12, ptr("x._googlecast._tcp.local"));
  take_mdns_datagram(none, p, std::nullopt);
  EXPECT_TRUE(cast_devices_from(none).empty());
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

  auto devices = cast_devices_from(f);
  std::size_t flood = 0;
  for (const Device& d : devices) flood += d.name.starts_with("Flood ");
  EXPECT_EQ(flood, max_mdns_instances_per_sender);
  auto den = std::find_if(devices.begin(), devices.end(), [](const Device& d) { return d.id == "cast:den1"; });
  ASSERT_NE(den, devices.end());
  EXPECT_EQ(den->name, "Den TV");
  EXPECT_EQ(den->host, "10.0.0.20");
  EXPECT_EQ(den->port, 8010);

  // Senders past the cap are not heard at all.
  MdnsFindings many;
  for (std::uint32_t i = 0; i <= max_mdns_senders; ++i) {
    Packet p = response(1);
    put_record(p, "_googlecast._tcp.local", 12, ptr("tv" + std::to_string(i) + "._googlecast._tcp.local"));
    take_mdns_datagram(many, p, ip("10.1.0.1") + i);
  }
  EXPECT_EQ(cast_devices_from(many).size(), max_mdns_senders);
}

}  // namespace
}  // namespace cast
