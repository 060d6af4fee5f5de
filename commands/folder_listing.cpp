#include "commands/folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/arguments.h"
#include "commands/file_state.h"
#include "commands/text.h"
#include "framework/json_text.h"
#include "platform/dir_listing.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/text_case.h"

namespace vorn {

namespace {

using Ordered = nlohmann::ordered_json;
__extension__ using u128 = unsigned __int128;

constexpr const char* place_names[] = {"Documents", "Desktop", "Downloads", "Pictures"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as a 128-bit number; a run too long for it counts as 0.
u128 digit_run(std::string_view s, std::size_t& i) {
  u128 v = 0;
  bool overflow = false;
  const u128 max = ~static_cast<u128>(0);
  for (; i < s.size() && is_digit(s[i]); ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  return overflow ? 0 : v;
}

// Each character becomes its lower-case form in UTF-8, whose byte order is the order of code
// points; a run of digits becomes '0', the count of its value's bytes and those bytes, most
// significant first. No character but a digit is ever '0' or folds to one, so wherever two
// keys first differ the bytes decide as the character-by-character comparison would: a digit
// against anything else by the digit's code point, two runs by their values. Every piece of a
// key is told from the others by its first byte, so equal pieces keep the two keys in step.
void append_natural_key(std::string& out, std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (is_digit(static_cast<char>(c))) {
      u128 v = digit_run(name, i);
      int n = 0;
      for (u128 rest = v; rest; rest >>= 8) ++n;
      out += '0';
      out += static_cast<char>(n);
      for (int k = n - 1; k >= 0; --k) out += static_cast<char>(static_cast<unsigned char>(v >> (8 * k)));
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
    } else {
      append_utf8(out, platform::lower_first(next_char(name, i)));
    }
  }
}

bool is_existing_folder(const std::string& path) {
  auto info = platform::file_info(path, true);
  return info && info->is_dir;
}

std::uint64_t millis(std::int64_t ns) { return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000); }

Listing failed_listing(const std::string& folder, int os_error) {
  Listing l;
  l.path = folder;
  // A file where a folder was meant is there: say what is wrong with it instead.
  if (os_error == ENOTDIR && platform::file_info(folder, true))
    l.error = platform::could_not_read_text + platform::SysError{os_error}.text();
  else
    l.error = read_error_text(os_error);
  return l;
}

}  // namespace

ExplorerSettings read_explorer_settings(const platform::Registry& registry) {
  ExplorerSettings s;
  auto dword = [&](const char* name) -> std::optional<std::uint32_t> {
    auto v = registry.query(explorer_advanced_key, name);
    return v ? v->as_dword() : std::nullopt;
  };
  s.show_hidden = dword("Hidden") == 1u;
  s.show_system = s.show_hidden && dword("ShowSuperHidden") == 1u;
  return s;
}

bool shown_by_attributes(bool hidden, bool system, const ExplorerSettings& settings) {
  if (!hidden) return true;
  if (!settings.show_hidden) return false;
  return !system || settings.show_system;
}

int natural_order(std::string_view a, std::string_view b) {
  std::string x, y;
  append_natural_key(x, a);
  append_natural_key(y, b);
  int c = x.compare(y);
  return (c > 0) - (c < 0);
}

bool natural_less(std::string_view a, std::string_view b) { return natural_order(a, b) < 0; }

std::string home_folder() { return platform::home_dir().value_or("/"); }

void sort_entries(std::vector<Entry>& entries) {
  // Keys are made once per entry, all in one buffer, and compared as plain bytes.
  std::string keys;
  std::size_t room = 0;
  for (const Entry& e : entries) room += e.name.size() + 8;
  keys.reserve(room);
  std::vector<std::size_t> ends;
  ends.reserve(entries.size());
  for (const Entry& e : entries) {
    append_natural_key(keys, e.name);
    ends.push_back(keys.size());
  }
  struct Item {
    std::string_view key;
    std::size_t index;
    bool dir;
  };
  std::vector<Item> items;
  items.reserve(entries.size());
  for (std::size_t i = 0, start = 0; i < entries.size(); start = ends[i++])
    items.push_back({std::string_view(keys).substr(start, ends[i] - start), i, entries[i].dir});
  // Equal keys fall back on the folder's own order, so the sort need not be a stable one.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.dir != b.dir) return a.dir;
    int c = a.key.compare(b.key);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const Item& it : items) sorted.push_back(std::move(entries[it.index]));
  entries.swap(sorted);
}

std::optional<std::string> listing_parent(const std::string& folder) {
  std::string parent = platform::path_dir(folder);
  if (!parent.empty()) return parent;
  // A share root, two backslashes then server and share, lists its server above it.
  if (!folder.starts_with("\\\\")) return std::nullopt;
  std::string rest = folder.substr(2);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  auto sep = rest.find('\\');
  if (sep == std::string::npos || rest.find('\\', sep + 1) != std::string::npos) return std::nullopt;
  std::string server = rest.substr(0, sep);
  if (server.empty() || server == "?") return std::nullopt;
  return "\\\\" + server;
}

Listing list_dir(Browsed& browsed, const platform::Registry& registry, const std::optional<std::string>& path) {
  std::string folder;
  if (path && !path->empty()) {
    folder = *path;
  } else {
    std::string home = home_folder();
    std::string documents = platform::join_path(home, "Documents");
    folder = is_existing_folder(documents) ? documents : home;
  }

  // Recorded before the folder is read: one that exists but cannot be listed still counts.
  if (auto canonical = platform::canonical_path(folder)) {
    std::lock_guard lock(browsed.mu);
    browsed.folders.insert(*canonical);
  }

  platform::SysError err;
  auto raw = platform::list_folder(
      folder, [](std::string_view name) { return !name.starts_with(".") || name == ".gitignore"; }, &err);
  if (!raw) return failed_listing(folder, err.code);

  ExplorerSettings settings = read_explorer_settings(registry);
  Listing listing;
  listing.path = folder;
  listing.entries.reserve(raw->size());
  for (platform::DirEntry& e : *raw) {
    if (!shown_by_attributes(e.hidden, e.system, settings)) continue;
    // A link takes its target's information when the target can be read, else keeps its own.
    const platform::FileInfo& info = e.target ? *e.target : e.own;
    Entry out;
    // The name's own bytes, so that its path names the very entry; the page shows stray bytes
    // as replacement characters and sends them back unchanged.
    out.name = std::move(e.name);
    out.path = platform::join_path(folder, out.name);
    out.dir = info.is_dir;
    out.size = info.is_dir ? 0 : info.size;
    out.modified = millis(info.mtime_ns);
    listing.entries.push_back(std::move(out));
  }
  sort_entries(listing.entries);
  listing.parent = listing_parent(folder);
  return listing;
}

std::vector<Place> places() {
  std::string home = home_folder();
  std::vector<Place> out;
  for (const char* name : place_names) {
    std::string p = platform::join_path(home, name);
    if (is_existing_folder(p)) out.push_back({name, p});
  }
  if (is_existing_folder(home)) out.push_back({"Home", home});
  return out;
}

std::string listing_json(const Listing& l) {
  // Written straight, in the keys' order: a folder of many entries makes a long text, and a
  // value per entry would cost more than the listing itself.
  auto number = [](std::string& out, std::uint64_t v) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, end);
  };
  std::string out;
  std::size_t room = 64 + 2 * l.path.size();
  for (const Entry& e : l.entries) room += e.name.size() + e.path.size() + 80;
  out.reserve(room);
  out += "{\"path\":";
  fw::append_json_string(out, l.path);
  out += ",\"parent\":";
  if (l.parent) fw::append_json_string(out, *l.parent);
  else out += "null";
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    const Entry& e = l.entries[i];
    out += i ? ",{\"name\":" : "{\"name\":";
    fw::append_json_string(out, e.name);
    out += ",\"path\":";
    fw::append_json_string(out, e.path);
    out += e.dir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
    number(out, e.size);
    out += ",\"modified\":";
    number(out, e.modified);
    out += '}';
  }
  out += "],\"error\":";
  if (l.error) fw::append_json_string(out, *l.error);
  else out += "null";
  out += '}';
  return out;
}

std::string places_json(const std::vector<Place>& list) {
  Ordered out = Ordered::array();
  for (const Place& p : list) {
    Ordered j;
    j["label"] = p.label;
    j["path"] = p.path;
    out.push_back(std::move(j));
  }
  return fw::write_json(out);
}

fw::Reply cmd_list_dir(fw::Call& call, FileState& st) {
  auto path = opt_path(call, "path");
  return fw::Reply::json_text(listing_json(list_dir(st.browsed, *st.registry, path)));
}

fw::Reply cmd_places(fw::Call&, FileState&) { return fw::Reply::json_text(places_json(places())); }

}  // namespace vorn
