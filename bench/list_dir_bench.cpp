// Where the host's part of list_dir goes, for a folder of 100,000 files (Google Benchmark, in
// process; bench/folder_media_bench.py times the whole road from the page against ls -l -v):
//   list_folder   one pass over the folder: every entry's name and information
//   sort_entries  folders first, then the natural name order
//   listing_json  the answer's JSON text
//   list_dir      all of the host's part: the listing, sorted, and its JSON
// Each runs 7 times by default; the aggregates are the median, mean, 90th percentile and spread.
//   bench_list_dir [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/folder_listing.h"
#include "host/host_state.h"
#include "platform/dir_listing.h"
#include "platform/registry.h"

namespace {

constexpr int files = 100'000;
std::string g_folder;
std::unique_ptr<platform::Registry> g_registry;

double p90(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(s.size())));
  return s[std::max<std::size_t>(rank, 1) - 1];
}

vorn::Listing listing() {
  vorn::HostState st;
  return vorn::list_dir(st.files.browsed, *g_registry, g_folder);
}

void list_folder(benchmark::State& state) {
  for (auto _ : state) {
    auto raw = platform::list_folder(g_folder, [](std::string_view) { return true; }, nullptr);
    benchmark::DoNotOptimize(raw);
  }
}

void sort_entries(benchmark::State& state) {
  const vorn::Listing l = listing();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vorn::Entry> entries = l.entries;
    // As the folder gives them, not already in order.
    std::reverse(entries.begin(), entries.end());
    state.ResumeTiming();
    vorn::sort_entries(entries);
    benchmark::DoNotOptimize(entries);
  }
}

void listing_json(benchmark::State& state) {
  const vorn::Listing l = listing();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::listing_json(l));
}

void list_dir(benchmark::State& state) {
  vorn::HostState st;
  for (auto _ : state) benchmark::DoNotOptimize(vorn::listing_json(vorn::list_dir(st.files.browsed, *g_registry, g_folder)));
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  g_folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-list-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(g_folder);
  std::filesystem::create_directories(g_folder + "-settings");
  for (int i = 1; i <= files; ++i) std::ofstream(g_folder + "/file " + std::to_string(i) + ".txt");
  g_registry = std::make_unique<platform::Registry>(g_folder + "-settings/registry.json");

  for (auto [name, fn] : {std::pair{"list_folder", &list_folder}, {"sort_entries", &sort_entries},
                          {"listing_json", &listing_json}, {"list_dir", &list_dir}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("p90", p90);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_registry.reset();
  std::filesystem::remove_all(g_folder);
  std::filesystem::remove_all(g_folder + "-settings");
  return 0;
}
