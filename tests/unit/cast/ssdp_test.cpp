// Reading SSDP answers and renderer descriptions.
#include "cast/ssdp.h"

#include <gtest/gtest.h>

#include "platform/ipv4.h"

namespace cast {
namespace {

std::uint32_t ip(const char* text) { return *platform::parse_ipv4(text); }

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
  for (int i = 0; i < 20; ++i) kept.take("http://10.0.0.9/stall" + std::to_string(i) + ".xml", ip("10.0.0.9"));
  kept.take("http://10.0.0.5/taken-by-another.xml", ip("10.0.0.9"));
  // Then the real renderers, one of them announced twice.
  kept.take("http://10.0.0.5:49152/d.xml", ip("10.0.0.5"));
  kept.take("http://10.0.0.5:49152/d.xml", ip("10.0.0.5"));
  kept.take("http://10.0.0.6/d.xml", ip("10.0.0.6"));
  ASSERT_EQ(kept.senders().size(), 3u);
  EXPECT_EQ(kept.senders()[0].address, ip("10.0.0.9"));
  EXPECT_EQ(kept.senders()[0].locations,
            (std::vector<std::string>{"http://10.0.0.9/stall0.xml", "http://10.0.0.9/stall1.xml",
                                      "http://10.0.0.9/stall2.xml", "http://10.0.0.9/stall3.xml"}));
  static_assert(max_ssdp_locations_per_sender == 4);
  EXPECT_EQ(kept.senders()[1].locations, std::vector<std::string>{"http://10.0.0.5:49152/d.xml"});
  EXPECT_EQ(kept.senders()[2].locations, std::vector<std::string>{"http://10.0.0.6/d.xml"});

  // Senders past the cap are not kept; LOCATIONs that may not be fetched take no sender's room.
  SsdpLocations many;
  many.take("http://8.8.8.8/d.xml", ip("8.8.8.8"));
  for (std::uint32_t i = 0; i < max_ssdp_senders + 5; ++i) {
    std::string host = platform::ipv4_text(ip("10.1.0.1") + i);
    many.take("http://" + host + "/d.xml", ip(host.c_str()));
  }
  EXPECT_EQ(many.senders().size(), max_ssdp_senders);
  EXPECT_EQ(many.senders()[0].address, ip("10.1.0.1"));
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
