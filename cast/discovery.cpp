#include "cast/discovery.h"

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "cast/cast_log.h"
#include "cast/mdns.h"
#include "cast/ssdp.h"
#include "commands/blocking_job.h"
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
  const std::size_t cast_count = out.size();
  for (const Device& r : renderers) {
    bool also_cast = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cast_count),
                                 [&](const Device& c) { return c.host == r.host; });
    // A renderer that answers from two addresses is one device: its first answer stands.
    bool listed = std::any_of(out.begin(), out.end(), [&](const Device& d) { return d.id == r.id; });
    if (!also_cast && !listed) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), device_name_less);
  return out;
}

std::string devices_json(const std::vector<Device>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Device& d : devices)
    list.push_back({{"id", d.id}, {"name", d.name}, {"kind", d.kind}, {"model", d.model},
                    {"host", d.host}, {"port", d.port}, {"audio_only", d.audio_only}});
  return list.dump();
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
