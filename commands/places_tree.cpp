#include "commands/places_tree.h"

#include <algorithm>
#include <set>

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "commands/file_state.h"
#include "framework/json_text.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vorn {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* known_quick[] = {"Desktop", "Documents", "Downloads"};
constexpr const char* hidden_labels[] = {"Music", "Videos", "3D Objects"};
const char* const onedrive_places[][2] = {{"OneDrive", "OneDrive"},
                                          {"OneDrive \u2013 Personal", "OneDriveConsumer"},
                                          {"OneDrive \u2013 Work", "OneDriveCommercial"}};
constexpr const char* root_folder = "/";

bool is_existing_folder(const std::string& path) {
  auto info = platform::file_info(path, true);
  return info && info->is_dir;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim_separators(std::string p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

// Drive roots belong to This PC, not Quick access: "C:\" there, the root folder here.
bool is_drive_root(const std::string& path) {
  std::string t = trim_separators(path);
  return (t.size() == 2 && t.find(':') != std::string::npos) || t.empty();
}

bool name_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool computer_name_ok(const std::string& name) {
  return std::all_of(name.begin(), name.end(), name_char_ok);
}

Json item(const std::string& name, const std::string& path) {
  return Json{{"Name", name}, {"Path", path}, {"Folder", true}};
}

Listing failed(const std::string& path, const char* error) {
  Listing l;
  l.path = path;
  l.error = error;
  return l;
}

std::chrono::milliseconds left(const PlaceSources& s, Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - s.now());
  return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
}

void sort_by_name(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return natural_less(a.name, b.name); });
}

Entry network_entry(const std::string& name, const std::string& path) {
  Entry e;
  e.name = name.empty() ? path : name;
  e.path = path;
  e.dir = true;
  return e;
}

Listing browse_computers(const std::string& path, const PlaceSources& sources, Clock::time_point deadline) {
  platform::MdnsBrowse found = sources.browse_servers(left(sources, deadline));
  if (found.outcome == platform::MdnsBrowse::Outcome::unavailable) return failed(path, no_answer_text);
  if (found.outcome == platform::MdnsBrowse::Outcome::timed_out) return failed(path, too_long_text);
  Listing l;
  l.path = path;
  std::set<std::string> seen;
  for (const auto& server : found.servers) {
    std::string host = server.host;
    if (host.ends_with('.')) host.pop_back();
    // Only a name the page can send back to us as a computer's path.
    if (host.empty() || !computer_name_ok(host) || !seen.insert(ascii_lower(host)).second) continue;
    l.entries.push_back(network_entry(server.name, network_path + host));
  }
  sort_by_name(l.entries);
  if (l.entries.empty()) l.error = no_computers_text;
  return l;
}

Listing browse_computer(const std::string& path, const std::string& name, const PlaceSources& sources,
                        Clock::time_point deadline) {
  std::optional<std::string> address;
  // A .local name is the mDNS daemon's to answer; any other goes to the SMB client's own look-up.
  if (ascii_lower(name).ends_with(".local")) address = sources.resolve_host(name, left(sources, deadline));
  platform::SmbShareList list = sources.list_shares(name, address, left(sources, deadline));
  if (list.outcome == platform::SmbShareList::Outcome::not_started) return failed(path, no_answer_text);
  if (list.outcome == platform::SmbShareList::Outcome::timed_out) return failed(path, too_long_text);
  Listing l;
  l.path = path;
  l.parent = network_path;
  for (const auto& share : list.shares) {
    // A share the program can list: mounted where the desktop mounts shares, else its UNC path.
    std::optional<std::string> local;
    if (auto time = left(sources, deadline); time.count() > 0) local = sources.mount_share(name, share.name, time);
    l.entries.push_back(network_entry(share.name, local.value_or(path + "\\" + share.name)));
  }
  sort_by_name(l.entries);
  if (list.cut) l.error = incomplete_shares_text;
  else if (l.entries.empty()) l.error = no_shares_text;
  return l;
}

}  // namespace

PlaceSources system_place_sources() {
  PlaceSources s;
  s.user_folders = platform::xdg_user_folders;
  s.bookmarks = platform::gtk_bookmarks;
  s.local_volumes = platform::local_volumes;
  s.network_mounts = platform::network_mounts;
  s.browse_servers = platform::browse_smb_servers;
  s.resolve_host = platform::resolve_mdns_host;
  s.list_shares = platform::list_smb_shares;
  s.mount_share = platform::mount_smb_share;
  s.now = [] { return Clock::now(); };
  return s;
}

std::vector<Group> known_places() {
  std::string home = home_folder();
  std::vector<Group> out;
  Group quick{quick_access_group, {}};
  for (const char* name : known_quick) {
    std::string p = platform::join_path(home, name);
    if (is_existing_folder(p)) quick.items.push_back({name, p});
  }
  if (is_existing_folder(home)) quick.items.push_back({"Home", home});
  if (!quick.items.empty()) out.push_back(std::move(quick));
  // This system has one root where the other has drive letters.
  if (is_existing_folder(root_folder)) out.push_back({this_pc_group, {{root_folder, root_folder}}});
  out.push_back({network_group, {{network_group, network_path}}});
  return out;
}

Json places_query(const PlaceSources& sources) {
  Json quick = Json::array(), this_pc = Json::array(), network = Json::array();
  for (const auto& f : sources.user_folders()) quick.push_back(item(f.label, f.path));
  quick.push_back(item("Home", home_folder()));
  for (const auto& f : sources.bookmarks()) quick.push_back(item(f.label, f.path));
  this_pc.push_back(item(root_folder, root_folder));
  for (const auto& m : sources.local_volumes()) this_pc.push_back(item(m.name, m.path));
  for (const auto& m : sources.network_mounts()) network.push_back(item(m.name, m.path));
  return Json{{"quick", quick}, {"thisPC", this_pc}, {"network", network}};
}

std::vector<Place> read_places_json(const Json& query, const std::string& key) {
  std::vector<Place> out;
  auto found = query.is_object() ? query.find(key) : query.end();
  if (found == query.end() || found->is_null()) return out;
  // A lone record stands for a list of one.
  Json elements = found->is_array() ? *found : Json::array({*found});
  std::set<std::string> seen;
  for (const Json& e : elements) {
    if (!e.is_object()) continue;
    auto path = e.find("Path");
    auto folder = e.find("Folder");
    if (path == e.end() || !path->is_string() || folder == e.end() || *folder != Json(true)) continue;
    std::string p = path->get<std::string>();
    // The key counts as seen even when the place is then left out for another reason. Names of
    // folders differ by case here: ~/Work and ~/work are two places.
    if (!seen.insert(trim_separators(p)).second || !is_existing_folder(p)) continue;
    auto name = e.find("Name");
    std::string label = name != e.end() && name->is_string() ? name->get<std::string>() : p;
    if (std::find(std::begin(hidden_labels), std::end(hidden_labels), label) != std::end(hidden_labels)) continue;
    out.push_back({label, p});
  }
  return out;
}

std::vector<Group> places_from_query(const Json& query) {
  std::vector<Group> out;
  std::vector<Place> quick;
  for (auto& p : read_places_json(query, "quick"))
    if (!is_drive_root(p.path)) quick.push_back(std::move(p));
  if (!quick.empty()) out.push_back({quick_access_group, std::move(quick)});

  std::vector<Place> onedrive;
  std::set<std::string> seen;
  for (const auto& [label, variable] : onedrive_places) {
    auto value = platform::env_value(variable);
    if (!value || value->empty() || !is_existing_folder(*value) || !seen.insert(*value).second) continue;
    onedrive.push_back({label, *value});
  }
  if (!onedrive.empty()) out.push_back({onedrive_group, std::move(onedrive)});

  if (auto pc = read_places_json(query, "thisPC"); !pc.empty()) out.push_back({this_pc_group, std::move(pc)});

  Group network{network_group, {{network_group, network_path}}};
  for (auto& p : read_places_json(query, "network")) network.items.push_back(std::move(p));
  out.push_back(std::move(network));
  return out;
}

std::vector<Group> query_places(const PlaceSources& sources) { return places_from_query(places_query(sources)); }

std::string network_cache_key(const std::string& path) {
  std::string key = path;
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return ascii_lower(key);
}

Listing browse_network(const std::string& path, const PlaceSources& sources) {
  const Clock::time_point deadline = sources.now() + network_time_limit;
  if (!path.starts_with(network_path)) return failed(path, not_on_network_text);
  std::string name = path.substr(2);
  while (!name.empty() && name.back() == '\\') name.pop_back();
  // The name reaches a child process and the network: nothing but a plain host name passes.
  if (!computer_name_ok(name)) return failed(path, not_on_network_text);
  if (name.empty()) return browse_computers(network_path, sources, deadline);
  return browse_computer(network_path + name, name, sources, deadline);
}

std::string groups_json(const std::vector<Group>& groups) {
  Ordered out = Ordered::array();
  for (const Group& g : groups) {
    Ordered items = Ordered::array();
    for (const Place& p : g.items) {
      Ordered j;
      j["label"] = p.label;
      j["path"] = p.path;
      items.push_back(std::move(j));
    }
    Ordered j;
    j["group"] = g.group;
    j["items"] = std::move(items);
    out.push_back(std::move(j));
  }
  return fw::write_json(out);
}

fw::Reply cmd_tree_quick(fw::Call&, FileState& st) {
  {
    std::lock_guard lock(st.places.slot_mu);
    if (st.places.slot) return fw::Reply::json_text(groups_json(*st.places.slot));
  }
  try {
    return fw::Reply::json_text(groups_json(known_places()));
  } catch (const std::exception&) {
    return fw::Reply::json(fw::Json::array());
  }
}

fw::Reply cmd_tree_roots(fw::Call& call, FileState& st) {
  {
    std::lock_guard lock(st.places.slot_mu);
    if (st.places.slot) return fw::Reply::json_text(groups_json(*st.places.slot));
  }
  return reply_from_blocking(call, [&places = st.places] {
    std::vector<Group> groups;
    try {
      groups = query_places(places.sources);
    } catch (const std::exception&) {
      groups = known_places();
    }
    // Two first calls both ask; the later answer is the one kept.
    std::lock_guard lock(places.slot_mu);
    places.slot = groups;
    return fw::Reply::json_text(groups_json(groups));
  });
}

fw::Reply cmd_network_list(fw::Call& call, FileState& st) {
  std::string path = arg_text(call, "path");
  std::string key = network_cache_key(path);
  PlacesState& places = st.places;
  {
    std::lock_guard lock(places.network_mu);
    auto it = places.network.find(key);
    if (it != places.network.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(places.sources.now() - it->second.first) <
            network_cache_life)
      return fw::Reply::json_text(listing_json(it->second.second));
  }
  return reply_from_blocking(call, [&places, path, key] {
    Listing listing;
    try {
      listing = browse_network(path, places.sources);
    } catch (const std::exception&) {
      listing = failed(path, no_answer_text);
    }
    if (!listing.error) {
      std::lock_guard lock(places.network_mu);
      places.network[key] = {places.sources.now(), listing};
    }
    return fw::Reply::json_text(listing_json(listing));
  });
}

}  // namespace vorn
