// Reading SSDP answers and renderer descriptions.
#include "cast/ssdp.h"

#include <gtest/gtest.h>

#include "unit/ipv4_literal.h"

namespace cast {
namespace {

using testing_support::ip;

TEST(Ssdp, SearchDatagramIsTheFixed128Bytes) {
  EXPECT_EQ(ssdp_search_datagram.size(), 128u);
  EXPECT_TRUE(ssdp_search_datagram.starts_with("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"));
  EXPECT_TRUE(ssdp_search_datagram.ends_with("ST: urn:schemas-upnp-org:service:AVTransport:1\r\n\r\n"));
}

TEST(Ssdp, LocationsComeFromAnyLineNamedLocationWhateverTheFirstLine) {
  EXPECT_EQ(ssdp_locations("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://10.0.0.5:49152/d.xml\r\n\r\n"),
            std::vector<std::string>{"http://10.0.0.5:49152/d.xml"});
  EXPECT_EQ(ssdp_locations("NOTIFY * HTTP/1.1\n  location  :   http://a/x  \nLocation:http://b/y"),
            (std::vector<std::string>{"http://a/x", "http://b/y"}));
  EXPECT_EQ(ssdp_locations("HTTP/1.1 200 OK\r\nLOCATIONS: http://a/\r\nX-Location: http://b/\r\n"),
            std::vector<std::string>{});
  // Bytes that are not UTF-8 are replaced, not fatal.
  EXPECT_EQ(ssdp_locations(std::string("\xff\xfe\r\nLOCATION: http://10.0.0.5/\xff\r\n")),
            std::vector<std::string>{"http://10.0.0.5/\xEF\xBF\xBD"});
}

TEST(Ssdp, OnlyPlainHttpOnTheAnsweringLocalHostIsFetched) {
  EXPECT_TRUE(location_allowed({"http://10.0.0.5:49152/d.xml", ip("10.0.0.5")}));
  EXPECT_FALSE(location_allowed({"https://10.0.0.5/d.xml", ip("10.0.0.5")}));
  EXPECT_FALSE(location_allowed({"http://8.8.8.8/d.xml", ip("8.8.8.8")}));
  EXPECT_FALSE(location_allowed({"http://127.0.0.1/d.xml", ip("127.0.0.1")}));
  // A device may not point us at another machine, however local.
  EXPECT_FALSE(location_allowed({"http://10.0.0.6/d.xml", ip("10.0.0.5")}));
  EXPECT_FALSE(location_allowed({"http://printer.local/d.xml", ip("10.0.0.5")}));
}

TEST(Ssdp, EachSenderKeepsAFewLocationsWhateverTheOthersSend) {
  SsdpLocations kept;
  // One host answers first with many LOCATIONs on itself, and some it may not give.
  for (int i = 0; i < 40; ++i) kept.take("http://10.0.0.9/stall" + std::to_string(i) + ".xml", ip("10.0.0.9"));
  kept.take("http://10.0.0.5/taken-by-another.xml", ip("10.0.0.9"));
  // Then the real renderers, one of them announced twice.
  kept.take("http://10.0.0.5:49152/d.xml", ip("10.0.0.5"));
  kept.take("http://10.0.0.5:49152/d.xml", ip("10.0.0.5"));
  kept.take("http://10.0.0.6/d.xml", ip("10.0.0.6"));
  ASSERT_EQ(kept.senders().size(), 3u);
  EXPECT_EQ(kept.senders()[0].address, ip("10.0.0.9"));
  ASSERT_EQ(kept.senders()[0].locations.size(), max_ssdp_locations_per_sender);
  for (const auto& l : kept.senders()[0].locations) EXPECT_TRUE(l.starts_with("http://10.0.0.9/stall")) << l;
  EXPECT_EQ(kept.senders()[1].locations, std::vector<std::string>{"http://10.0.0.5:49152/d.xml"});
  EXPECT_EQ(kept.senders()[2].locations, std::vector<std::string>{"http://10.0.0.6/d.xml"});

  // What may not be fetched, and a LOCATION given again, take none of the sender's room.
  SsdpLocations room;
  for (const std::string& elsewhere :
       {std::string("http://10.0.0.6/d.xml"), std::string("https://10.0.0.5/d.xml"), std::string("http://8.8.8.8/d.xml"),
        std::string("http://10.0.0.5:99999/d.xml"), std::string("http://printer.local/d.xml"),
        "http://10.0.0.5/" + std::string(max_ssdp_location_bytes, 'x')})
    room.take(elsewhere, ip("10.0.0.5"));
  EXPECT_TRUE(room.senders().empty());
  for (int i = 0; i < 10; ++i) room.take("http://10.0.0.5/again.xml", ip("10.0.0.5"));
  for (std::size_t i = 0; i + 1 < max_ssdp_locations_per_sender; ++i)
    room.take("http://10.0.0.5/d" + std::to_string(i) + ".xml", ip("10.0.0.5"));
  ASSERT_EQ(room.senders().size(), 1u);
  ASSERT_EQ(room.senders()[0].locations.size(), max_ssdp_locations_per_sender);
  EXPECT_EQ(room.senders()[0].locations[0], "http://10.0.0.5/again.xml");
  EXPECT_EQ(room.senders()[0].locations.back(),
            "http://10.0.0.5/d" + std::to_string(max_ssdp_locations_per_sender - 2) + ".xml");

  // Room for thousands of senders, and LOCATIONs that may not be fetched take none of it: a
  // host with many addresses on the link hides no renderer.
  SsdpLocations many;
  for (std::uint32_t i = 0; i < 5000; ++i) many.take("http://8.8.8.8/d.xml", ip("10.2.0.1") + i);
  for (std::uint32_t i = 0; i + 1 < max_ssdp_senders; ++i) {
    std::string host = platform::ipv4_text(ip("10.1.0.1") + i);
    many.take("http://" + host + "/d.xml", ip(host.c_str()));
  }
  many.take("http://10.0.0.5/d.xml", ip("10.0.0.5"));
  ASSERT_EQ(many.senders().size(), max_ssdp_senders);
  EXPECT_GE(max_ssdp_senders, 4000u);
  EXPECT_EQ(many.senders()[0].address, ip("10.1.0.1"));
  EXPECT_EQ(many.senders().back().address, ip("10.0.0.5"));
}

// Past the room, answers sent before or after a renderer's own, from its address or from
// countless others, make it less likely to be kept in one search and never keep it out of all.
TEST(Ssdp, NoFloodOfAnswersKeepsARendererOutOfEverySearch) {
  struct Case {
    const char* what;
    std::size_t before, after;
    bool from_its_own_address;
  } cases[] = {
      {"paths on the renderer before its answer", 100, 0, true},
      {"paths on the renderer before and after", 50, 50, true},
      {"other addresses before its answer", 3 * max_ssdp_senders, 0, false},
      {"other addresses before and after", max_ssdp_senders, max_ssdp_senders, false},
  };
  const std::uint32_t renderer = ip("10.0.0.5");
  for (const auto& c : cases) {
    int searches_kept = 0;
    const int searches = 40;
    for (int search = 0; search < searches; ++search) {
      SsdpLocations kept(static_cast<std::uint32_t>(search + 1));
      auto flood = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i) {
          std::uint32_t address = c.from_its_own_address ? renderer : ip("10.8.0.1") + static_cast<std::uint32_t>(i);
          kept.take("http://" + platform::ipv4_text(address) + "/x" + std::to_string(i) + ".xml", address);
        }
      };
      flood(0, c.before);
      kept.take("http://10.0.0.5:49152/d.xml", renderer);
      flood(c.before, c.after);
      for (const auto& sender : kept.senders())
        for (const auto& l : sender.locations) searches_kept += l == "http://10.0.0.5:49152/d.xml";
      EXPECT_LE(kept.senders().size(), max_ssdp_senders);
    }
    EXPECT_GT(searches_kept, 0) << c.what;
    EXPECT_LT(searches_kept, searches) << c.what;
  }
}

// A sender's LOCATIONs are tried in order: those whose fetch fails give their place to the
// next, and the first few descriptions are read.
TEST(Ssdp, AFailedFetchTakesNoPlace) {
  const std::string described =
      "<UDN>uuid:%</UDN><service><serviceType>x:AVTransport:1</serviceType><controlURL>/avt</controlURL></service>";
  auto at = [](int n) { return "http://10.0.0.5/" + std::to_string(n) + ".xml"; };
  struct Case {
    const char* what;
    // Per LOCATION: an HTTP status, 1 for a 200 without a renderer, -1 for a failed exchange, 0
    // for no time left.
    std::vector<int> answers;
    std::vector<int> found;    // which LOCATIONs made renderers
    std::size_t asked;
  } cases[] = {
      {"forged paths first", {404, 404, 404, 404, 200}, {4}, 5},
      {"refused and garbled first", {-1, -1, 500, 302, 404, 404, 200}, {6}, 7},
      {"a place each for the first few", {200, 200, 404, 200, 200, 200, 200}, {0, 1, 3, 4}, 5},
      {"a success that is no renderer keeps no place", {1, 1, 200, 200, 200, 200, 200}, {2, 3, 4, 5}, 6},
      {"no time left ends it", {404, 0, 200}, {}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> locations;
    for (std::size_t i = 0; i < c.answers.size(); ++i) locations.push_back(at(static_cast<int>(i)));
    std::size_t asked = 0;
    auto fetch = [&](const std::string& location) -> std::optional<std::variant<HttpAnswer, std::string>> {
      int i = std::stoi(location.substr(16));
      ++asked;
      int a = c.answers[static_cast<std::size_t>(i)];
      if (a == 0) return std::nullopt;
      if (a < 0) return std::string("Could not reach the device: Connection refused");
      if (a == 1) return HttpAnswer{200, "<root/>"};
      std::string body = described;
      body.replace(body.find('%'), 1, std::to_string(i));
      return HttpAnswer{a, body};
    };
    auto got = renderers_of_sender(locations, fetch);
    std::vector<int> found;
    for (const Device& d : got) found.push_back(std::stoi(d.id.substr(10)));
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST(Ssdp, OnlyAnAnswerThatSucceededIsADescription) {
  const std::string described =
      "<friendlyName>Den</friendlyName><service><serviceType>x:AVTransport:1</serviceType>"
      "<controlURL>/avt</controlURL></service>";
  struct Case {
    int status;
    bool listed;
  } cases[] = {{200, true}, {203, true}, {299, true}, {100, false}, {300, false},
               {302, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    auto d = renderer_from_answer("http://10.0.0.5/d.xml", HttpAnswer{c.status, described});
    EXPECT_EQ(d.has_value(), c.listed) << c.status;
  }
}

const std::string description = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <device>
  <friendlyName>Living &amp; Dining</friendlyName>
  <modelName>Renderer &lt;2&gt;</modelName>
  <UDN>uuid:abc-123</UDN>
  <serviceList>
   <service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType><controlURL>/cm</controlURL></service>
   <service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/upnp/control/avt</controlURL></service>
   <service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType><controlURL>rc</controlURL></service>
  </serviceList>
 </device>
</root>)";

TEST(Ssdp, DescriptionMakesARenderer) {
  auto d = renderer_from_description("http://10.0.0.5:49152/dev/desc.xml", description);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "dlna:uuid:abc-123");
  EXPECT_EQ(d->name, "Living & Dining");
  EXPECT_EQ(d->model, "Renderer <2>");
  EXPECT_EQ(d->kind, "dlna");
  EXPECT_EQ(d->host, "10.0.0.5");
  EXPECT_EQ(d->port, 49152);
  EXPECT_FALSE(d->audio_only);
  EXPECT_EQ(d->av_transport_control, "http://10.0.0.5:49152/upnp/control/avt");
  EXPECT_EQ(d->rendering_control, "http://10.0.0.5:49152/dev/rc");
}

TEST(Ssdp, DescriptionRules) {
  // URLBase wins over the LOCATION; missing names and UDN have their defaults.
  auto d = renderer_from_description(
      "http://10.0.0.5/desc.xml",
      "<URLBase> http://10.0.0.5:8080/base/ </URLBase><service><serviceType>x:AVTransport:1</serviceType>"
      "<controlURL>avt</controlURL></service>");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->av_transport_control, "http://10.0.0.5:8080/base/avt");
  EXPECT_EQ(d->rendering_control, "");
  EXPECT_EQ(d->name, "Media renderer");
  EXPECT_EQ(d->model, "");
  EXPECT_EQ(d->id, "dlna:http://10.0.0.5/desc.xml");
  EXPECT_EQ(d->port, 80);

  // RenderingControl alone makes no renderer.
  EXPECT_FALSE(renderer_from_description(
      "http://10.0.0.5/d.xml", "<service><serviceType>x:RenderingControl:1</serviceType><controlURL>/rc</controlURL></service>"));
  // A later block of the same kind replaces an earlier one.
  d = renderer_from_description("http://10.0.0.5/d.xml",
                                "<service><serviceType>x:AVTransport:1</serviceType><controlURL>/a</controlURL></service>"
                                "<service><serviceType>x:AVTransport:1</serviceType><controlURL>/b</controlURL></service>");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->av_transport_control, "http://10.0.0.5/b");
  // Control addresses on another host are not followed, whether by URLBase or absolute.
  EXPECT_FALSE(renderer_from_description("http://10.0.0.5/d.xml",
                                         "<URLBase>http://10.0.0.9/</URLBase><service><serviceType>x:AVTransport:1"
                                         "</serviceType><controlURL>/a</controlURL></service>"));
  d = renderer_from_description("http://10.0.0.5/d.xml",
                                "<service><serviceType>x:AVTransport:1</serviceType><controlURL>/a</controlURL></service>"
                                "<service><serviceType>x:RenderingControl:1</serviceType><controlURL>http://10.0.0.9/rc"
                                "</controlURL></service>");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rendering_control, "");
}

}  // namespace
}  // namespace cast
