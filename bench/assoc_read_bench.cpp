// Times assoc_read of 1,000 extensions against a store that holds 2,400 of them (half taken), as
// the page asks it: cold (a fresh process's first read, the store parsed once), and cached (the
// same list again). The reference is GIO asking the desktop's default application of every
// registered MIME type, up to 1,000 (g_app_info_get_default_for_type, warm): the desktop's own
// answer to the same kind of question. Rounds (20 by default, at least 7) alternate the three;
// each prints the median, mean and 90th percentile in ms, then the ratios of medians.
// Also timed, 7 rounds: reading with the store parsed for every query, as the registry stand-in
// did before it kept the parsed store.
#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/file_associations.h"
#include "platform/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> ms;
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  void print(const char* what) const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    double mean = 0, var = 0;
    for (double m : v) mean += m;
    mean /= static_cast<double>(v.size());
    for (double m : v) var += (m - mean) * (m - mean);
    double sd = v.size() > 1 ? std::sqrt(var / static_cast<double>(v.size() - 1)) : 0;
    // The 90th percentile by nearest rank.
    std::size_t rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(v.size())));
    double p90 = v[std::max<std::size_t>(rank, 1) - 1];
    std::printf("%-62s median %8.3f ms, mean %8.3f, p90 %8.3f  (sd %.3f, n=%zu)\n", what, median(), mean, p90, sd,
                v.size());
  }
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + ", " + b + ", " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(7, std::atoi(argv[1])) : 20;
  std::string dir = std::filesystem::temp_directory_path() / ("vorn-assoc-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string store = dir + "/registry.json";

  std::vector<std::string> all, want, asked;
  for (int i = 0; i < 2400; ++i) {
    char e[16];
    std::snprintf(e, sizeof e, "x%04d", i);
    all.push_back(e);
    if (i % 2 == 0) want.push_back(e);
    if (i % 12 < 5) asked.push_back(e);  // 1,000 of them, taken and not
  }
  asked.resize(1000);
  {
    platform::Registry registry(store);
    vorn::write_associations(registry, "/usr/bin/vorn-viewer", want, all);
  }

  std::vector<std::string> types;
  GList* registered = g_content_types_get_registered();
  for (GList* it = registered; it && types.size() < 1000; it = it->next) {
    gchar* mime = g_content_type_get_mime_type(static_cast<const gchar*>(it->data));
    if (mime) types.push_back(mime);
    g_free(mime);
  }
  g_list_free_full(registered, g_free);
  auto reference = [&] {
    for (const auto& t : types)
      if (GAppInfo* app = g_app_info_get_default_for_type(t.c_str(), FALSE)) g_object_unref(app);
  };
  reference();  // GIO reads its desktop files once per process

  Figures cold, cached, gio;
  std::size_t answered = 0;
  for (int r = 0; r < rounds; ++r) {
    platform::Registry registry(store);
    vorn::AssocCache cache;
    cold.ms.push_back(ms_of([&] { answered = vorn::read_associations(cache, registry, asked).size(); }));
    cached.ms.push_back(ms_of([&] { vorn::read_associations(cache, registry, asked); }));
    gio.ms.push_back(ms_of(reference));
  }
  Figures per_query;
  for (int r = 0; r < 7; ++r) {
    per_query.ms.push_back(ms_of([&] {
      for (const auto& e : asked) {
        platform::Registry fresh(store);  // a parse of the whole store for every extension
        vorn::is_associated(fresh, e);
      }
    }));
  }

  std::printf("store: %ju bytes, %zu extensions asked, %zu associated; %zu MIME types for the reference\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(store)), asked.size(), answered, types.size());
  cold.print("assoc_read of 1,000 extensions, cold");
  cached.print("assoc_read of the same list again (cached)");
  std::string reference_name = "reference: GIO default application of " + std::to_string(types.size()) + " MIME types";
  gio.print(reference_name.c_str());
  per_query.print("store parsed for every extension (the stand-in before)");
  std::printf("ratio of medians: cold / reference %.2f, cached / reference %.2f  (%s at the end)\n",
              cold.median() / gio.median(), cached.median() / gio.median(), load_average().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
