// One device search as `cast_devices` makes it, both searches at once, timed on the steady
// clock: prints "<ms> <renderers> <cast devices> <deadline ms>", for bench/cast_search.sh.
#include <chrono>
#include <cstdio>
#include <future>

#include "cast/mdns.h"
#include "cast/ssdp.h"

int main() {
  using Clock = std::chrono::steady_clock;
  auto count = [](const std::variant<std::vector<cast::Device>, std::string>& found) {
    auto* devices = std::get_if<std::vector<cast::Device>>(&found);
    return devices ? static_cast<long>(devices->size()) : -1L;
  };
  const auto start = Clock::now();
  auto cast_devices = std::async(std::launch::async, cast::discover_cast_devices);
  auto renderers = cast::discover_renderers();
  auto casts = cast_devices.get();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("%lld %ld %ld %lld\n", static_cast<long long>(took.count()), count(renderers), count(casts),
              static_cast<long long>(cast::ssdp_search_limit.count()));
  return 0;
}
