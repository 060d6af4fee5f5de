#pragma once
// Finding the devices to cast to: both searches at once, merged, sorted and remembered.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cast/cast_session.h"
#include "cast/ssdp.h"
#include "framework/channel.h"

namespace cast {

// Every device found since the start, by id; cast_start looks devices up here.
struct DeviceTable {
  std::mutex mu;
  std::map<std::string, Device> by_id;
};

// Devices found by earlier searches stay usable; past this many, those not found again go.
inline constexpr std::size_t max_remembered_devices = 512;

void remember_devices(DeviceTable& table, const std::vector<Device>& found);
std::optional<Device> find_device(DeviceTable& table, const std::string& id);

// Cast devices first, then each renderer whose host is not a Cast device's and whose id is not
// listed yet, sorted by name.
std::vector<Device> merge_devices(std::vector<Device> cast_devices, const std::vector<Device>& renderers);
// Names compared lower-cased, byte by byte.
bool device_name_less(const Device& a, const Device& b);
// The page's form: id, name, kind, model, host, port, audio_only, in that order.
std::string devices_json(const std::vector<Device>& devices);

// How long a call waits for its searches: the renderer search's own limit (the longer of the
// two) and a second for threads slow to be woken on a busy machine. A search not over by then
// counts as one that found nothing, so that no answer can hold the call past it.
inline constexpr auto device_search_limit = ssdp_search_limit + std::chrono::seconds(1);

// One search: its devices, or an error text.
using Search = std::function<std::variant<std::vector<Device>, std::string>()>;
// Both searches at once, each on a thread of its own, merged. A search that fails, whose thread
// fails, or that is not over by `deadline` counts as one that found nothing. The cast log says
// how long it took.
std::vector<Device> search_devices(const Search& cast_search, const Search& renderer_search,
                                   std::chrono::steady_clock::time_point deadline);

fw::Reply cmd_cast_devices(fw::Call& call, DeviceTable& table);

}  // namespace cast
