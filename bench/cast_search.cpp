// One device search as `cast_devices` makes it, both searches at once, merged and written as the
// page's list, timed on the steady clock: prints "<ms> <renderers> <cast devices> <limit ms>",
// for bench/cast_search.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cast/discovery.h"
#include "cast/mdns.h"
#include "cast/ssdp.h"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto devices = cast::search_devices(cast::discover_cast_devices, cast::discover_renderers,
                                      start + cast::device_search_limit);
  std::string page_list = cast::devices_json(devices);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  auto kind = [&](const char* k) { return std::count_if(devices.begin(), devices.end(), [&](const cast::Device& d) { return d.kind == k; }); };
  std::printf("%lld %ld %ld %lld\n", static_cast<long long>(took.count()), static_cast<long>(kind("dlna")),
              static_cast<long>(kind("cast")), static_cast<long long>(cast::device_search_limit.count()));
  return page_list.empty() ? 1 : 0;
}
