// Merging, sorting and remembering what the two searches found.
#include "cast/discovery.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>

namespace cast {
namespace {

Device dev(std::string id, std::string name, std::string kind, std::string host) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.kind = std::move(kind);
  d.host = std::move(host);
  d.port = kind == "cast" ? 8009 : 49152;
  return d;
}

TEST(Discovery, ADeviceAnsweringBothSearchesIsListedOnceAsCastAndAllAreSortedByName) {
  std::vector<Device> cast = {dev("cast:1", "Zimmer", "cast", "10.0.0.2"), dev("cast:2", "Émile", "cast", "10.0.0.3")};
  std::vector<Device> dlna = {dev("dlna:a", "also the Zimmer", "dlna", "10.0.0.2"),
                              dev("dlna:b", "anteroom", "dlna", "10.0.0.4"), dev("dlna:c", "Bedroom", "dlna", "10.0.0.5"),
                              dev("dlna:b", "anteroom", "dlna", "10.0.0.6")};  // the same renderer's second address
  auto merged = merge_devices(cast, dlna);
  std::vector<std::string> ids;
  for (const auto& d : merged) ids.push_back(d.id);
  // Lower-cased, then byte by byte: "émile" (0xC3 0xA9) comes after "zimmer".
  EXPECT_EQ(ids, (std::vector<std::string>{"dlna:b", "dlna:c", "cast:1", "cast:2"}));
}

TEST(Discovery, ThePageSeesSevenKeysInOrder) {
  Device d = dev("dlna:x", "A \"quoted\" name", "dlna", "10.0.0.4");
  d.model = "M";
  d.av_transport_control = "http://10.0.0.4/avt";  // never sent
  EXPECT_EQ(devices_json({d}),
            R"([{"id":"dlna:x","name":"A \"quoted\" name","kind":"dlna","model":"M","host":"10.0.0.4","port":49152,"audio_only":false}])");
  EXPECT_EQ(devices_json({}), "[]");
}

TEST(Discovery, DevicesStayRememberedAndTheTableIsCapped) {
  DeviceTable table;
  remember_devices(table, {dev("dlna:a", "A", "dlna", "10.0.0.4")});
  remember_devices(table, {dev("dlna:b", "B", "dlna", "10.0.0.5")});
  EXPECT_TRUE(find_device(table, "dlna:a"));
  remember_devices(table, {dev("dlna:a", "A again", "dlna", "10.0.0.4")});
  EXPECT_EQ(find_device(table, "dlna:a")->name, "A again");
  EXPECT_FALSE(find_device(table, "dlna:zzz"));

  // A network that keeps inventing devices cannot grow the table without end; what the latest
  // search found stays usable.
  for (int round = 0; round < 20; ++round) {
    std::vector<Device> found;
    for (int i = 0; i < 100; ++i) found.push_back(dev("dlna:" + std::to_string(round) + "-" + std::to_string(i), "X", "dlna", "10.0.0.9"));
    remember_devices(table, found);
    EXPECT_LE(table.by_id.size(), max_remembered_devices);
    EXPECT_TRUE(find_device(table, "dlna:" + std::to_string(round) + "-99"));
  }
}

// The call waits for each search until its deadline and no longer: a search still running then
// counts as one that found nothing, as does one that fails. The search left running here is
// let go only once the call has answered without it.
TEST(Discovery, ASearchNotOverByTheDeadlineOrFailedFindsNothing) {
  using namespace std::chrono_literals;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const Search late = [released]() -> std::variant<std::vector<Device>, std::string> {
    released.wait();
    return std::vector<Device>{dev("dlna:late", "Late", "dlna", "10.0.0.9")};
  };
  const Search tv = [] { return std::vector<Device>{dev("cast:1", "TV", "cast", "10.0.0.2")}; };
  const Search renderer = [] { return std::vector<Device>{dev("dlna:a", "Renderer", "dlna", "10.0.0.4")}; };
  const Search refused = [] { return std::string("no socket"); };
  const Search thrown = []() -> std::variant<std::vector<Device>, std::string> { throw std::runtime_error("gone"); };
  // A call whose searches are all over answers as they end; one with a late search, at its
  // deadline.
  struct Case {
    const char* what;
    Search cast_search, renderer_search;
    std::chrono::milliseconds limit;
    std::vector<std::string> ids;
  } cases[] = {
      {"both over", tv, renderer, 60s, {"dlna:a", "cast:1"}},
      {"the renderer search late", tv, late, 1s, {"cast:1"}},
      {"the Cast search late", late, renderer, 1s, {"dlna:a"}},
      {"both late", late, late, 1s, {}},
      {"a search without its socket", refused, renderer, 60s, {"dlna:a"}},
      {"a search that throws", tv, thrown, 60s, {"cast:1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const Device& d : search_devices(c.cast_search, c.renderer_search, std::chrono::steady_clock::now() + c.limit))
      ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
  release->set_value();
}

}  // namespace
}  // namespace cast
