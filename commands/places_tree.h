#pragma once
// The tree of places beside the page's opener and save dialog: Quick access, OneDrive, This PC
// and Network, found without asking anyone (tree_quick) or from the desktop's own folders,
// bookmarks and mounts (tree_roots, kept for the process); and the computers of the local
// network and their shared folders (network_list, kept for five minutes).
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/folder_listing.h"
#include "framework/channel.h"
#include "platform/mdns_browse.h"
#include "platform/mounts.h"
#include "platform/smb_shares.h"
#include "platform/user_folders.h"

namespace vorn {

struct FileState;

struct Group {
  std::string group;
  std::vector<Place> items;
};

inline constexpr const char* quick_access_group = "Quick access";
inline constexpr const char* onedrive_group = "OneDrive";
inline constexpr const char* this_pc_group = "This PC";
inline constexpr const char* network_group = "Network";
inline constexpr const char* network_path = "\\\\";

inline constexpr const char* not_on_network_text = "not a place on the network";
inline constexpr const char* no_answer_text = "Windows did not answer";
inline constexpr const char* too_long_text = "Windows took too long to find the computers on the network";
inline constexpr const char* no_computers_text = "Windows found no computers on the network";
inline constexpr const char* no_shares_text = "This computer shares no folders, or Windows could not reach it";
// A share list longer than we read: the shares read so far come with it.
inline constexpr const char* incomplete_shares_text =
    "The list of shared folders is incomplete: this computer shares more than Vorn could read";

// The whole of one network query, browsing or share list and mounts together.
inline constexpr std::chrono::seconds network_time_limit{60};
inline constexpr std::chrono::seconds network_cache_life{300};

// Where the places and the network are read from. `system_place_sources` gives the real ones;
// tests give canned answers.
struct PlaceSources {
  std::function<std::vector<platform::NamedFolder>()> user_folders;
  std::function<std::vector<platform::NamedFolder>()> bookmarks;
  std::function<std::vector<platform::MountedPlace>()> local_volumes;
  std::function<std::vector<platform::MountedPlace>()> network_mounts;
  std::function<platform::MdnsBrowse(std::chrono::milliseconds limit)> browse_servers;
  std::function<std::optional<std::string>(const std::string& host, std::chrono::milliseconds limit)> resolve_host;
  std::function<platform::SmbShareList(const std::string& host, const std::optional<std::string>& address,
                                       std::chrono::milliseconds limit)>
      list_shares;
  std::function<std::optional<std::string>(const std::string& host, const std::string& share,
                                           std::chrono::milliseconds limit)>
      mount_share;
  std::function<std::chrono::steady_clock::time_point()> now;
};
PlaceSources system_place_sources();

struct PlacesState {
  PlaceSources sources = system_place_sources();
  std::mutex slot_mu;  // the places slot: the first tree_roots answer, for the process
  std::optional<std::vector<Group>> slot;
  std::mutex network_mu;  // listings by lower-cased path, with when they were made
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Listing>> network;
};

// The groups found without asking the desktop.
std::vector<Group> known_places();
// What the desktop shows, as one record {quick, thisPC, network} of {Name, Path, Folder} items.
nlohmann::json places_query(const PlaceSources& sources);
// The groups of such a record: drive roots out of Quick access, the OneDrive folders, This PC,
// and Network.
std::vector<Group> places_from_query(const nlohmann::json& query);
std::vector<Group> query_places(const PlaceSources& sources);
std::vector<Place> read_places_json(const nlohmann::json& query, const std::string& key);

// A network path's listing: the computers ("\\") or one computer's shares ("\\name").
Listing browse_network(const std::string& path, const PlaceSources& sources);
std::string network_cache_key(const std::string& path);

std::string groups_json(const std::vector<Group>& groups);

fw::Reply cmd_tree_quick(fw::Call& call, FileState& st);
fw::Reply cmd_tree_roots(fw::Call& call, FileState& st);
fw::Reply cmd_network_list(fw::Call& call, FileState& st);

}  // namespace vorn
