// The places tree and network browsing: the groups found without asking, the groups read from
// the desktop's answer, the slot that keeps them, and network listings with their cache.
#include "commands/places_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "unit/support.h"

namespace vorn {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;
using testing_support::run;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// [label, path] pairs of each group, in order.
Json shape(const std::vector<Group>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) {
    Json items = Json::array();
    for (const auto& p : g.items) items.push_back({p.label, p.path});
    out.push_back({g.group, items});
  }
  return out;
}

TEST(KnownPlaces, UsualFoldersHomeRootAndNetwork) {
  TempDir dir;
  dir.mkdir("home/Downloads");
  dir.mkdir("home/Desktop");
  dir.write("home/Documents", "a file, not a folder");
  {
    EnvVar home("HOME", dir.path("home"));
    EXPECT_EQ(shape(known_places()),
              Json::parse(R"([["Quick access", [["Desktop", ")" + dir.path("home/Desktop") + R"("], ["Downloads", ")" +
                          dir.path("home/Downloads") + R"("], ["Home", ")" + dir.path("home") + R"("]]],
                 ["This PC", [["/", "/"]]], ["Network", [["Network", "\\\\"]]]])"));
  }
  // No home: the root stands in for it.
  EnvVar home("HOME", std::nullopt);
  EXPECT_EQ(shape(known_places())[0], Json::parse(R"(["Quick access", [["Home", "/"]]])"));
}

TEST(PlacesQuery, ReadsItemsTheWayTheTreeShowsThem) {
  TempDir dir;
  for (const char* f : {"Work", "Music", "Music ", "Tunes", "Videos2", "Pics", "pics", "Drive"}) dir.mkdir(f);
  const std::string d = dir.path();
  Json query = {
      {"quick",
       Json::array({{{"Name", "Work"}, {"Path", d + "/Work"}, {"Folder", true}},
                    {{"Name", "Work again"}, {"Path", d + "/Work/"}, {"Folder", true}},  // the same place
                    {{"Name", "Root"}, {"Path", "/"}, {"Folder", true}},                // roots are This PC's
                    {{"Name", "Music"}, {"Path", d + "/Music"}, {"Folder", true}},
                    {{"Name", "Music "}, {"Path", d + "/Music "}, {"Folder", true}},
                    {{"Name", "music"}, {"Path", d + "/Tunes"}, {"Folder", true}},
                    {{"Name", "Gone"}, {"Path", d + "/gone"}, {"Folder", true}},
                    {{"Name", "Again"}, {"Path", d + "/gone"}, {"Folder", true}},
                    {{"Name", "Not a folder"}, {"Path", d + "/Pics"}, {"Folder", false}},
                    {{"Path", d + "/Videos2"}, {"Folder", true}},
                    {{"Name", 5}, {"Path", 7}, {"Folder", true}}})},
      // A lone record stands for a list of one.
      {"thisPC", {{"Name", "Drive"}, {"Path", d + "/Drive"}, {"Folder", true}}},
      {"network", nullptr}};
  EnvVar one("OneDrive", d + "/Pics");
  EnvVar personal("OneDriveConsumer", d + "/pics");  // another folder: names differ by case here
  EnvVar work("OneDriveCommercial", d + "/Pics");    // the same folder again
  EXPECT_EQ(shape(places_from_query(query)),
            Json::parse(R"([["Quick access", [["Work", ")" + d + R"(/Work"], ["Music ", ")" + d + R"(/Music "],
                 ["music", ")" + d + R"(/Tunes"], [")" + d + R"(/Videos2", ")" + d + R"(/Videos2"]]],
                 ["OneDrive", [["OneDrive", ")" + d + R"(/Pics"], ["OneDrive \u2013 Personal", ")" + d + R"(/pics"]]],
                 ["This PC", [["Drive", ")" + d + R"(/Drive"]]],
                 ["Network", [["Network", "\\\\"]]]])"));
}

TEST(PlacesQuery, PlacesAreTheSameOnlyByTheExactName) {
  TempDir dir;
  for (const char* f : {"Work", "work", "Data"}) dir.mkdir(f);
  const std::string d = dir.path();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"names that differ only by case", {d + "/Work", d + "/work"}, {d + "/Work", d + "/work"}},
      {"the same name twice", {d + "/Data", d + "/Data"}, {d + "/Data"}},
      {"the same name with a trailing separator", {d + "/Work/", d + "/Work", d + "/Work\\"}, {d + "/Work/"}},
      {"another case of a missing folder", {d + "/DATA", d + "/Data"}, {d + "/Data"}},
  };
  for (const Case& c : cases) {
    Json items = Json::array();
    for (const auto& p : c.paths) items.push_back({{"Name", p}, {"Path", p}, {"Folder", true}});
    std::vector<std::string> listed;
    for (const auto& place : read_places_json(Json{{"quick", items}}, "quick")) listed.push_back(place.path);
    EXPECT_EQ(listed, c.listed) << c.what;
  }
}

// Canned answers for the network and the desktop's folders, on a clock the test moves.
struct FakeNetwork {
  Clock::time_point now = Clock::now();
  platform::MdnsBrowse servers;
  platform::SmbShareList shares;
  std::map<std::string, std::string> mounted;  // share -> local path
  std::vector<std::string> asked;
  PlaceSources sources(const std::string& home) {
    PlaceSources s;
    s.user_folders = [home] { return std::vector<platform::NamedFolder>{{"Desktop", home + "/Desktop"}}; };
    s.bookmarks = [home] { return std::vector<platform::NamedFolder>{{"Projects", home + "/src"}}; };
    s.local_volumes = [] { return std::vector<platform::MountedPlace>{}; };
    s.network_mounts = [home] { return std::vector<platform::MountedPlace>{{"docs on nas", home + "/nas"}}; };
    s.browse_servers = [this](std::chrono::milliseconds) {
      asked.push_back("browse");
      return servers;
    };
    s.resolve_host = [this](const std::string& host, std::chrono::milliseconds) -> std::optional<std::string> {
      asked.push_back("resolve " + host);
      return "10.1.2.3";
    };
    s.list_shares = [this](const std::string& host, const std::optional<std::string>& address,
                           std::chrono::milliseconds limit) {
      asked.push_back("shares " + host + " " + address.value_or("-") + " " + std::to_string(limit.count()));
      return shares;
    };
    s.mount_share = [this](const std::string&, const std::string& share,
                           std::chrono::milliseconds) -> std::optional<std::string> {
      auto it = mounted.find(share);
      if (it == mounted.end()) return std::nullopt;
      return it->second;
    };
    s.now = [this] { return now; };
    return s;
  }
};

class Places : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"Desktop", "src", "nas"}) dir.mkdir(std::string("home/") + f);
    st.files.places.sources = net.sources(dir.path("home"));
  }
  Json call(const std::string& name, Json args = Json::object()) {
    fw::Reply r = run(name, std::move(args), st);
    EXPECT_EQ(r.kind, fw::Reply::Kind::json) << r.error;
    return Json::parse(r.text.empty() ? r.value.dump() : r.text);
  }
  TempDir dir;
  EnvVar home{"HOME", dir.path("home")};
  FakeNetwork net;
  HostState st;
};

TEST_F(Places, TreeRootsIsKeptAndTreeQuickFollowsIt) {
  const std::string h = dir.path("home");
  Json quick = call("tree_quick");
  EXPECT_EQ(quick[0]["items"], Json::parse(R"([{"label": "Desktop", "path": ")" + h + R"(/Desktop"},
                                             {"label": "Home", "path": ")" + h + R"("}])"));
  Json roots = call("tree_roots");
  EXPECT_EQ(roots, Json::parse(R"([{"group": "Quick access", "items": [
        {"label": "Desktop", "path": ")" + h + R"(/Desktop"}, {"label": "Home", "path": ")" + h + R"("},
        {"label": "Projects", "path": ")" + h + R"(/src"}]},
      {"group": "This PC", "items": [{"label": "/", "path": "/"}]},
      {"group": "Network", "items": [{"label": "Network", "path": "\\\\"},
        {"label": "docs on nas", "path": ")" + h + R"(/nas"}]}])"));
  std::filesystem::remove_all(h + "/src");
  EXPECT_EQ(call("tree_roots"), roots);
  EXPECT_EQ(call("tree_quick"), roots);
}

TEST_F(Places, NetworkListsComputersAndSharesAndKeepsThemFiveMinutes) {
  net.servers = {platform::MdnsBrowse::Outcome::done,
                 {{"nas10", "nas10.local", "10.0.0.10"},
                  {"Printer Room", "printer.local.", "10.0.0.3"},
                  {"nas9", "nas9.local", "10.0.0.9"},
                  {"nas9", "NAS9.local", "10.0.0.9"},  // the same computer on another link
                  {"Odd", "od d.local", "10.0.0.4"}}};
  Json all = call("network_list", {{"path", "\\\\"}});
  EXPECT_EQ(all, Json::parse(R"({"path": "\\\\", "parent": null, "entries": [
      {"name": "nas9", "path": "\\\\nas9.local", "dir": true, "size": 0, "modified": 0},
      {"name": "nas10", "path": "\\\\nas10.local", "dir": true, "size": 0, "modified": 0},
      {"name": "Printer Room", "path": "\\\\printer.local", "dir": true, "size": 0, "modified": 0}],
      "error": null})"));

  net.shares = {platform::SmbShareList::Outcome::done, {{"Public", ""}, {"docs", "Documents"}}};
  net.mounted["docs"] = "/run/user/0/gvfs/smb-share:server=nas9.local,share=docs";
  Json one = call("network_list", {{"path", "\\\\nas9.local\\"}});
  EXPECT_EQ(one["path"], "\\\\nas9.local");
  EXPECT_EQ(one["parent"], "\\\\");
  EXPECT_EQ(one["entries"][0]["path"], "/run/user/0/gvfs/smb-share:server=nas9.local,share=docs");
  EXPECT_EQ(one["entries"][1]["path"], "\\\\nas9.local\\Public");
  EXPECT_EQ(net.asked, (std::vector<std::string>{"browse", "resolve nas9.local", "shares nas9.local 10.1.2.3 60000"}));

  // Within five minutes the same listing, by any spelling of the path; after that, asked again.
  net.asked.clear();
  net.now += std::chrono::seconds(299);
  EXPECT_EQ(call("network_list", {{"path", "\\\\NAS9.LOCAL"}}), one);
  EXPECT_EQ(call("network_list", {{"path", "\\\\\\"}}), all);
  EXPECT_TRUE(net.asked.empty());
  net.now += std::chrono::seconds(1);
  call("network_list", {{"path", "\\\\nas9.local"}});
  EXPECT_EQ(net.asked.size(), 2u);  // resolve and shares again
}

TEST_F(Places, ACutShareListAnswersTheSharesReadAndSaysItIsIncomplete) {
  struct Case {
    std::vector<platform::SmbShare> shares;
    bool cut;
    Json names;
    Json error;
  };
  const Json incomplete = "The list of shared folders is incomplete: this computer shares more than Vorn could read";
  const Case cases[] = {
      {{{"b", ""}, {"a", ""}}, false, {"a", "b"}, nullptr},
      {{{"b", ""}, {"a", ""}}, true, {"a", "b"}, incomplete},
      {{}, true, Json::array(), incomplete},
  };
  for (const Case& c : cases) {
    net.now += network_cache_life;  // nothing kept from the case before
    net.shares = {platform::SmbShareList::Outcome::done, c.shares, c.cut};
    Json l = call("network_list", {{"path", "\\\\pc"}});
    Json names = Json::array();
    for (const auto& e : l["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, c.names) << c.cut;
    EXPECT_EQ(l["parent"], "\\\\") << c.cut;
    EXPECT_EQ(l["error"], c.error) << c.cut;
    // Only a whole list is kept: a cut one is asked for again.
    net.asked.clear();
    call("network_list", {{"path", "\\\\pc"}});
    EXPECT_EQ(net.asked.size(), c.error.is_null() ? 0u : 1u) << c.cut;
  }
}

TEST_F(Places, NetworkFailuresAreListingsAndAreNotKept) {
  struct Case {
    std::string path;
    platform::MdnsBrowse::Outcome browse;
    platform::SmbShareList::Outcome shares;
    std::string listing_path;
    Json parent;
    std::string error;
  };
  using B = platform::MdnsBrowse::Outcome;
  using S = platform::SmbShareList::Outcome;
  const Case cases[] = {
      {"C:\\Users", B::done, S::done, "C:\\Users", nullptr, "not a place on the network"},
      {"\\\\my pc", B::done, S::done, "\\\\my pc", nullptr, "not a place on the network"},
      {"\\\\o'brien", B::done, S::done, "\\\\o'brien", nullptr, "not a place on the network"},
      {"\\\\a\\b", B::done, S::done, "\\\\a\\b", nullptr, "not a place on the network"},
      {"\\\\caf\u00e9", B::done, S::done, "\\\\caf\u00e9", nullptr, "not a place on the network"},
      {"\\\\", B::unavailable, S::done, "\\\\", nullptr, "Windows did not answer"},
      {"\\\\", B::timed_out, S::done, "\\\\", nullptr, "Windows took too long to find the computers on the network"},
      {"\\\\", B::done, S::done, "\\\\", nullptr, "Windows found no computers on the network"},
      {"\\\\pc", B::done, S::not_started, "\\\\pc", nullptr, "Windows did not answer"},
      {"\\\\pc\\", B::done, S::timed_out, "\\\\pc", nullptr,
       "Windows took too long to find the computers on the network"},
      {"\\\\pc", B::done, S::done, "\\\\pc", "\\\\", "This computer shares no folders, or Windows could not reach it"},
  };
  for (const Case& c : cases) {
    net.servers = {c.browse, {}};
    net.shares = {c.shares, {}};
    net.asked.clear();
    Json l = call("network_list", {{"path", c.path}});
    EXPECT_EQ(l, Json({{"path", c.listing_path}, {"parent", c.parent}, {"entries", Json::array()}, {"error", c.error}}))
        << c.path;
    // Bad names never reach the network; failures are asked again the next time.
    if (c.error == "not a place on the network") {
      EXPECT_TRUE(net.asked.empty()) << c.path;
    }
    std::size_t asked = net.asked.size();
    call("network_list", {{"path", c.path}});
    EXPECT_EQ(net.asked.size(), 2 * asked) << c.path;
  }
  // A name that is not .local goes to the SMB client's own look-up.
  net.asked.clear();
  call("network_list", {{"path", "\\\\fileserver"}});
  EXPECT_EQ(net.asked, std::vector<std::string>{"shares fileserver - 60000"});
}

}  // namespace
}  // namespace vorn
