#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/private_folder.h"

namespace platform {

static std::optional<std::string> nonempty_env(const char* name) {
  auto v = env_value(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

std::optional<std::string> home_dir() { return nonempty_env("HOME"); }

std::optional<std::string> local_app_data() {
  if (auto v = nonempty_env("LOCALAPPDATA")) return v;
  if (auto v = nonempty_env("XDG_DATA_HOME")) return v;
  if (auto h = home_dir()) return *h + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> roaming_app_data() {
  if (auto v = nonempty_env("APPDATA")) return v;
  if (auto v = nonempty_env("XDG_CONFIG_HOME")) return v;
  if (auto h = home_dir()) return *h + "/.config";
  return std::nullopt;
}

std::optional<std::string> xdg_data_home() {
  if (auto v = nonempty_env("XDG_DATA_HOME")) return v;
  if (auto h = home_dir()) return *h + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> xdg_config_home() {
  if (auto v = nonempty_env("XDG_CONFIG_HOME")) return v;
  if (auto h = home_dir()) return *h + "/.config";
  return std::nullopt;
}

std::string temp_dir() {
  if (auto v = nonempty_env("TMPDIR")) return *v;
  return "/tmp";
}

std::string program_data_folder() {
  if (auto base = local_app_data()) return join_path(*base, std::string(program_identifier));
  // The temporary folder is shared: a "vorn-viewer" that another user made there is left to
  // them, and a folder of this user's own beside it is used instead, the same one for the run.
  std::string shared = join_path(temp_dir(), std::string(program_package_name));
  static std::mutex mu;
  static std::map<std::string, std::string> own;
  std::lock_guard lock(mu);
  auto it = own.find(shared);
  auto folder = make_own_folder(it == own.end() ? shared : it->second, nullptr);
  if (!folder) return shared;  // whoever uses it answers why it cannot be had
  own[shared] = *folder;
  return *folder;
}

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string executable_dir() {
  std::string p = executable_path();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

bool make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string runtime_dir() {
  auto xdg = nonempty_env("XDG_RUNTIME_DIR");
  std::string dir = xdg ? *xdg : "/tmp/vorn-" + std::to_string(getuid());
  if (!xdg && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // Someone else could have made it first to catch our sockets: use it only when it is ours
  // and a real folder (and, for the one we make in /tmp, closed to others).
  int rc = xdg ? stat(dir.c_str(), &st) : lstat(dir.c_str(), &st);
  if (rc != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (!xdg && (st.st_mode & 077) != 0))
    return {};
  return dir;
}

}  // namespace platform
