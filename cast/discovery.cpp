#include "cast/discovery.h"

#include <algorithm>
#include <future>
#include <unordered_set>

#include "cast/cast_log.h"
#include "cast/mdns.h"
#include "cast/ssdp.h"
#include "commands/blocking_job.h"
#include "framework/json_text.h"
#include "platform/text_case.h"
#include "platform/threads.h"

namespace cast {

void remember_devices(DeviceTable& table, const std::vector<Device>& found) {
  std::lock_guard lock(table.mu);
  if (table.by_id.size() + found.size() > max_remembered_devices) {
    std::map<std::string, Device> kept;
    table.by_id.swap(kept);
  }
  for (const Device& d : found) table.by_id[d.id] = d;
}

std::optional<Device> find_device(DeviceTable& table, const std::string& id) {
  std::lock_guard lock(table.mu);
  auto it = table.by_id.find(id);
  if (it == table.by_id.end()) return std::nullopt;
  return it->second;
}

bool device_name_less(const Device& a, const Device& b) {
  return platform::lowercase(a.name) < platform::lowercase(b.name);
}

std::vector<Device> merge_devices(std::vector<Device> out, const std::vector<Device>& renderers) {
  // Looked up, not searched for: a search can list thousands of each.
  std::unordered_set<std::string> cast_hosts, listed;
  for (const Device& c : out) {
    cast_hosts.insert(c.host);
    listed.insert(c.id);
  }
  for (const Device& r : renderers) {
    // A renderer that answers from two addresses is one device: its first answer stands.
    if (!cast_hosts.count(r.host) && listed.insert(r.id).second) out.push_back(r);
  }
  // In the order of device_name_less, each name lower-cased once: a search can list thousands.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(platform::lowercase(out[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Device> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::string devices_json(const std::vector<Device>& devices) {
  // Written as it goes rather than built as a value first: a search can list thousands.
  std::string out = "[";
  for (const Device& d : devices) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    fw::append_json_string(out, d.id);
    out += ",\"name\":";
    fw::append_json_string(out, d.name);
    out += ",\"kind\":";
    fw::append_json_string(out, d.kind);
    out += ",\"model\":";
    fw::append_json_string(out, d.model);
    out += ",\"host\":";
    fw::append_json_string(out, d.host);
    out += ",\"port\":" + std::to_string(d.port) + ",\"audio_only\":" + (d.audio_only ? "true}" : "false}");
  }
  out += ']';
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs one search on a thread of its own; a search that fails, or whose thread fails, finds nothing.
std::future<std::vector<Device>> start_search(const char* name, const Search& search) {
  auto promise = std::make_shared<std::promise<std::vector<Device>>>();
  auto future = promise->get_future();
  auto body = [promise, search] {
    std::vector<Device> found;
    try {
      auto result = search();
      if (auto* devices = std::get_if<std::vector<Device>>(&result)) found = std::move(*devices);
    } catch (const std::exception&) {
    }
    promise->set_value(std::move(found));
  };
  try {
    platform::spawn_detached(name, body);
  } catch (const std::exception&) {
    promise->set_value({});
  }
  return future;
}

// What a search found by the deadline; a search still running then is left to end alone.
std::vector<Device> found_by(std::future<std::vector<Device>>& search, Clock::time_point deadline, const char* what) {
  if (search.wait_until(deadline) == std::future_status::ready) return search.get();
  cast_log(std::string("the ") + what + " search was not over in time; what it finds is left out");
  return {};
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::vector<Device> search_devices(const Search& cast_search, const Search& renderer_search,
                                   Clock::time_point deadline) {
  const auto began = Clock::now();
  auto cast_devices = start_search("cast-mdns", cast_search);
  auto renderers = start_search("cast-ssdp", renderer_search);
  std::vector<Device> found_cast = found_by(cast_devices, deadline, "Cast device");
  std::vector<Device> found_renderers = found_by(renderers, deadline, "renderer");
  const auto over = Clock::now();
  cast_log("device search over in " + std::to_string(ms_between(began, over)) + " ms of its " +
           std::to_string(ms_between(began, deadline)) + ": " + std::to_string(found_cast.size()) +
           " Cast devices, " + std::to_string(found_renderers.size()) + " renderers");
  return merge_devices(std::move(found_cast), found_renderers);
}

fw::Reply cmd_cast_devices(fw::Call& call, DeviceTable& table) {
  return vorn::reply_from_blocking(call, [&table] {
    std::vector<Device> devices =
        search_devices(discover_cast_devices, discover_renderers, Clock::now() + device_search_limit);
    remember_devices(table, devices);
    return fw::Reply::json_text(devices_json(devices));
  });
}

}  // namespace cast
