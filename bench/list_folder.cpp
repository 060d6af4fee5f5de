// The reference for listing a folder into the page, timed on its own clock inside its process,
// as the page times list_dir: the work of `ls -l -v` — every entry's name read, its information
// taken without following links, the names in version order, one long line each (mode, links,
// owner and group names, size, time, name) written to standard output.
// Prints, on standard error, the entries listed and the milliseconds.
//   bench_list_folder FOLDER > /dev/null
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  struct stat st {};
};

const std::string& owner_name(uid_t uid, std::map<uid_t, std::string>& known) {
  auto it = known.find(uid);
  if (it != known.end()) return it->second;
  const passwd* p = getpwuid(uid);
  return known[uid] = p ? p->pw_name : std::to_string(uid);
}

const std::string& group_name(gid_t gid, std::map<gid_t, std::string>& known) {
  auto it = known.find(gid);
  if (it != known.end()) return it->second;
  const struct group* g = getgrgid(gid);
  return known[gid] = g ? g->gr_name : std::to_string(gid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_list_folder FOLDER\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  DIR* dir = opendir(argv[1]);
  if (!dir) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<Entry> entries;
  while (const dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    Entry e{d->d_name};
    if (fstatat(dirfd(dir), d->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(e));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return strverscmp(a.name.c_str(), b.name.c_str()) < 0; });
  std::map<uid_t, std::string> owners;
  std::map<gid_t, std::string> groups;
  for (const Entry& e : entries) {
    char mode[11] = "----------";
    if (S_ISDIR(e.st.st_mode)) mode[0] = 'd';
    else if (S_ISLNK(e.st.st_mode)) mode[0] = 'l';
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
      if (e.st.st_mode & (0400 >> i)) mode[1 + i] = letters[i];
    char when[32];
    tm t{};
    localtime_r(&e.st.st_mtime, &t);
    std::strftime(when, sizeof when, "%b %e %H:%M", &t);
    std::printf("%s %lu %s %s %lld %s %s\n", mode, static_cast<unsigned long>(e.st.st_nlink),
                owner_name(e.st.st_uid, owners).c_str(), group_name(e.st.st_gid, groups).c_str(),
                static_cast<long long>(e.st.st_size), when, e.name.c_str());
  }
  std::fflush(stdout);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%zu %.3f\n", entries.size(), ms);
  return 0;
}
