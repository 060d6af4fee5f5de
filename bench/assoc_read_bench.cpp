// Times assoc_read of up to 1,000 extensions as the page asks it, with the answer from the
// desktop (GIO's default application of each extension's MIME type), against a private desktop
// setup in which the program took half of the plain extensions that the shared MIME database
// knows: the first read of a fresh process (GIO reads the desktop's files), a read with a fresh
// cache once GIO has read them, and the same list again (cached). The reference is GIO asking the
// default application of every registered MIME type, up to 1,000 (g_app_info_get_default_for_type,
// warm): the desktop's own answer to the same kind of question. Rounds (20 by default, at least 7)
// alternate the three; each prints the median, mean and 90th percentile in ms, then the ratios of
// medians.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/file_associations.h"
#include "platform/folders.h"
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
    std::printf("%-66s median %8.3f ms, mean %8.3f, p90 %8.3f  (sd %.3f, n=%zu)\n", what, median(), mean, p90, sd,
                v.size());
  }
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + ", " + b + ", " + c;
}

// Plain extensions of the shared MIME database's globs ("type:*.ext"), in its order.
std::vector<std::string> known_extensions(std::size_t most) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::ifstream globs("/usr/share/mime/globs");
  for (std::string line; std::getline(globs, line) && out.size() < most;) {
    auto glob = line.find(":*.");
    if (line.starts_with("#") || glob == std::string::npos) continue;
    std::string ext = line.substr(glob + 3);
    if (ext.empty() || ext.find_first_of("*?[]/") != std::string::npos || !seen.insert(ext).second) continue;
    out.push_back(ext);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(7, std::atoi(argv[1])) : 20;
  const std::string dir = std::filesystem::temp_directory_path() / ("vorn-assoc-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A desktop of its own, set before GIO first looks.
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);

  // Every plain extension the database knows (about a thousand on Debian 12), half of them taken;
  // 1,000 asked at most, in one order and then the other.
  const std::vector<std::string> all = known_extensions(2400);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < all.size(); i += 2) want.push_back(all[i]);
  const std::vector<std::string> asked(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 1000)));
  const std::vector<std::string> other(asked.rbegin(), asked.rend());
  {
    // The desktop opens only entries whose program is there: this very one stands in.
    const std::string exe = platform::executable_path();
    platform::Registry registry(dir + "/registry.json");
    vorn::write_associations(registry, exe, want, all);
    vorn::mirror_on_desktop(registry, exe, want, all);
  }

  std::size_t answered = 0;
  double first = ms_of([&] {
    vorn::AssocCache cache;
    answered = vorn::read_associations(cache, asked).size();
  });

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
  reference();

  Figures cold, cached, gio;
  for (int r = 0; r < rounds; ++r) {
    vorn::AssocCache cache;
    // A fresh cache: every type goes to GIO.
    cold.ms.push_back(ms_of([&] { vorn::read_associations(cache, r % 2 ? asked : other); }));
    cached.ms.push_back(ms_of([&] { vorn::read_associations(cache, r % 2 ? asked : other); }));
    gio.ms.push_back(ms_of(reference));
  }

  std::printf("%zu extensions known, %zu taken, %zu asked, %zu of them the program's; %zu MIME types for the reference\n",
              all.size(), want.size(), asked.size(), answered, types.size());
  const std::string first_name = "assoc_read of " + std::to_string(asked.size()) + " extensions, first in the process";
  std::printf("%-66s %9.3f ms  (1 run)\n", first_name.c_str(), first);
  cold.print("assoc_read of the same extensions, GIO's files read already");
  cached.print("assoc_read of the same list again (cached)");
  std::string reference_name = "reference: GIO default application of " + std::to_string(types.size()) + " MIME types";
  gio.print(reference_name.c_str());
  std::printf("ratio of medians: fresh cache / reference %.2f, cached / reference %.2f  (%s at the end)\n",
              cold.median() / gio.median(), cached.median() / gio.median(), load_average().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
