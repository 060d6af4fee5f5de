#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/desktop_theme.h"
#include "platform/folders.h"
#include "platform/owned_fd.h"

namespace platform {

using Json = nlohmann::json;

RegValue RegValue::text(const std::string& s) {
  return {RegType::sz, std::vector<std::uint8_t>(s.begin(), s.end())};
}

RegValue RegValue::dword(std::uint32_t v) {
  return {RegType::dword, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}

RegValue RegValue::binary(std::vector<std::uint8_t> bytes) { return {RegType::binary, std::move(bytes)}; }

std::optional<std::uint32_t> RegValue::as_dword() const {
  if (type != RegType::dword || data.size() != 4) return std::nullopt;
  return std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
         std::uint32_t(data[3]) << 24;
}

std::optional<std::string> RegValue::as_text() const {
  if (type != RegType::sz) return std::nullopt;
  return std::string(data.begin(), data.end());
}

std::string normalize_key(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

namespace {

std::string fold(const std::string& s) {
  std::string out = s;
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* type_name(RegType t) {
  switch (t) {
    case RegType::dword: return "REG_DWORD";
    case RegType::binary: return "REG_BINARY";
    default: return "REG_SZ";
  }
}

// The store: {"<folded key>": {"name": "<key>", "values": {"<folded>": {"name","type","data"}}}}
// Data is kept as hex so that any bytes survive.
std::string to_hex(const std::vector<std::uint8_t>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) { s += digits[b >> 4]; s += digits[b & 15]; }
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes as far as the text is hexadecimal.
std::vector<std::uint8_t> from_hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

class Lock {
 public:
  Lock(const std::string& store, bool exclusive) {
    std::string dir = store.substr(0, store.rfind('/'));
    if (exclusive) make_dirs(dir, 0700);
    fd_.reset(open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_.get() >= 0) flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH);
  }

 private:
  OwnedFd fd_;
};

// Drops the entries of the wrong shape that a store edited by hand may hold: they count as absent.
Json checked(Json j) {
  if (!j.is_object()) return Json::object();
  for (auto it = j.begin(); it != j.end();) {
    Json& key = it.value();
    bool good = key.is_object() && key.value("name", Json()).is_string() && key.contains("values") &&
                key["values"].is_object();
    if (good) {
      Json& values = key["values"];
      for (auto v = values.begin(); v != values.end();) {
        bool ok = v->is_object() && v->value("name", Json()).is_string() && v->value("type", Json()).is_string() &&
                  v->value("data", Json()).is_string();
        v = ok ? std::next(v) : values.erase(v);
      }
    }
    it = good ? std::next(it) : j.erase(it);
  }
  return j;
}

bool save(const std::string& store, const Json& j) {
  std::string tmp = store + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << j.dump(1);
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), store.c_str()) == 0;
}

// Every key from the top down to `key`, as created.
std::vector<std::string> chain(const std::string& key) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = key.find('\\', pos)) != std::string::npos) out.push_back(key.substr(0, pos++));
  out.push_back(key);
  return out;
}

// A value that the desktop supplies when the store has none.
std::optional<RegValue> system_value(const std::string& fkey, const std::string& fname) {
  if (fkey == "software\\microsoft\\windows\\currentversion\\themes\\personalize" &&
      fname == "appsuselighttheme") {
    if (auto dark = desktop_prefers_dark()) return RegValue::dword(*dark ? 0 : 1);
  }
  return std::nullopt;
}

}  // namespace

// The store parsed once, and the file it came from. The file stays open while the snapshot is
// kept, so its inode cannot be reused: a store replaced by rename always looks different, and one
// rewritten in place shows a new size or time.
struct Registry::Snapshot {
  OwnedFd file;
  struct stat id {};
  Json store = Json::object();
};

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The whole file from where it stands; nothing when a read fails.
std::optional<std::string> read_fd(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

enum class StoreRead { read, missing, damaged, failed };

// The store for a change. A missing store starts empty; one that cannot be read now (no access,
// no descriptor to spare) is never written over; one that is not a store at all is damaged.
StoreRead read_store(const std::string& store, Json& out) {
  OwnedFd fd(open(store.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) return StoreRead::failed;
    out = Json::object();
    return StoreRead::missing;
  }
  auto text = read_fd(fd.get());
  if (!text) return StoreRead::failed;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return StoreRead::damaged;
  out = checked(std::move(j));
  return StoreRead::read;
}

// Moves a damaged store to the first free name beside it; that name, or nothing.
std::optional<std::string> set_aside(const std::string& store) {
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = store + ".damaged-" + std::to_string(n);
    if (renameat2(AT_FDCWD, store.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    // A file system without that kind of rename: a second name, made only where none is.
    if ((errno == EINVAL || errno == ENOSYS) && link(store.c_str(), aside.c_str()) == 0) {
      unlink(store.c_str());
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RegValue> find_value(const Json& j, const std::string& key, const std::string& name) {
  std::string fkey = fold(normalize_key(key)), fname = fold(name);
  auto k = j.find(fkey);
  if (k != j.end() && k->contains("values") && (*k)["values"].contains(fname)) {
    const Json& v = (*k)["values"][fname];
    std::string t = v.value("type", "REG_SZ");
    RegType type = t == "REG_DWORD" ? RegType::dword : t == "REG_BINARY" ? RegType::binary : RegType::sz;
    return RegValue{type, from_hex(v.value("data", ""))};
  }
  return system_value(fkey, fname);
}

void ensure_keys(Json& j, const std::string& key) {
  for (const auto& part : chain(key)) {
    std::string f = fold(part);
    if (!j.contains(f)) j[f] = {{"name", part}, {"values", Json::object()}};
  }
}

bool create_in(Json& j, const std::string& key) {
  std::string k = normalize_key(key);
  if (k.empty()) return false;
  ensure_keys(j, k);
  return true;
}

bool set_in(Json& j, const std::string& key, const std::string& name, const RegValue& value) {
  std::string k = normalize_key(key);
  if (k.empty()) return false;
  ensure_keys(j, k);
  j[fold(k)]["values"][fold(name)] = {{"name", name}, {"type", type_name(value.type)}, {"data", to_hex(value.data)}};
  return true;
}

bool delete_value_in(Json& j, const std::string& key, const std::string& name) {
  auto k = j.find(fold(normalize_key(key)));
  if (k == j.end() || !k->contains("values") || !(*k)["values"].contains(fold(name))) return false;
  (*k)["values"].erase(fold(name));
  return true;
}

bool delete_tree_in(Json& j, const std::string& key) {
  std::string fkey = fold(normalize_key(key));
  if (fkey.empty() || !j.contains(fkey)) return false;
  std::vector<std::string> doomed;
  for (auto& [k, _] : j.items())
    if (k == fkey || (k.size() > fkey.size() && k.compare(0, fkey.size(), fkey) == 0 && k[fkey.size()] == '\\'))
      doomed.push_back(k);
  for (const auto& k : doomed) j.erase(k);
  return true;
}

}  // namespace

Registry::Registry(std::string store, std::function<void(const std::string&)> note)
    : store_(std::move(store)), note_(std::move(note)) {}
Registry::~Registry() = default;

std::shared_ptr<const Registry::Snapshot> Registry::snapshot() const {
  Lock lock(store_, false);
  struct stat now {};
  bool exists = stat(store_.c_str(), &now) == 0;
  {
    std::lock_guard guard(cache_mu_);
    if (cache_ && exists && same_file(cache_->id, now)) return cache_;
  }
  // One parse at a time: readers that arrive together wait for it instead of each parsing.
  std::lock_guard loading(load_mu_);
  {
    std::lock_guard guard(cache_mu_);
    if (cache_ && exists && same_file(cache_->id, now)) return cache_;
  }
  auto snap = std::make_shared<Snapshot>();
  snap->file.reset(open(store_.c_str(), O_RDONLY | O_CLOEXEC));
  if (snap->file.get() < 0 || fstat(snap->file.get(), &snap->id) != 0) return snap;
  snap->store = checked(Json::parse(read_fd(snap->file.get()).value_or(""), nullptr, false));
  std::lock_guard guard(cache_mu_);
  cache_ = snap;
  return snap;
}

template <typename Change>
bool Registry::change(Change change_store) {
  Lock lock(store_, true);
  Json j;
  switch (read_store(store_, j)) {
    case StoreRead::read:
    case StoreRead::missing: break;
    case StoreRead::failed: return false;
    case StoreRead::damaged: {
      // Whatever it still holds stays there for the user; the changes go into a new store.
      auto aside = set_aside(store_);
      if (!aside) return false;
      if (note_) note_("registry: " + store_ + " could not be read; it was kept as " + *aside + " and a new store begun");
      j = Json::object();
      break;
    }
  }
  if (!change_store(j)) return false;
  bool saved = save(store_, j);
  std::lock_guard guard(cache_mu_);
  cache_.reset();
  return saved;
}

bool Registry::key_exists(const std::string& key) const {
  return snapshot()->store.contains(fold(normalize_key(key)));
}

std::optional<RegValue> Registry::query(const std::string& key, const std::string& name) const {
  return find_value(snapshot()->store, key, name);
}

std::vector<std::string> Registry::subkeys(const std::string& key) const {
  std::string fkey = fold(normalize_key(key));
  auto snap = snapshot();
  std::vector<std::string> out;
  for (auto& [k, v] : snap->store.items()) {
    if (k.size() > fkey.size() + 1 && k.compare(0, fkey.size(), fkey) == 0 && k[fkey.size()] == '\\' &&
        k.find('\\', fkey.size() + 1) == std::string::npos) {
      std::string full = v.value("name", k);
      out.push_back(full.substr(full.rfind('\\') + 1));
    }
  }
  return out;
}

std::vector<std::string> Registry::value_names(const std::string& key) const {
  auto snap = snapshot();
  std::vector<std::string> out;
  auto k = snap->store.find(fold(normalize_key(key)));
  if (k == snap->store.end() || !k->contains("values")) return out;
  for (auto& [_, v] : (*k)["values"].items()) out.push_back(v.value("name", ""));
  return out;
}

bool Registry::create_key(const std::string& key) {
  return change([&](Json& j) { return create_in(j, key); });
}

bool Registry::set(const std::string& key, const std::string& name, const RegValue& value) {
  return change([&](Json& j) { return set_in(j, key, name, value); });
}

bool Registry::delete_value(const std::string& key, const std::string& name) {
  return change([&](Json& j) { return delete_value_in(j, key, name); });
}

bool Registry::delete_tree(const std::string& key) {
  return change([&](Json& j) { return delete_tree_in(j, key); });
}

bool Registry::edit(const std::function<void(RegistryEdit&)>& changes) {
  return change([&](Json& j) {
    RegistryEdit e(&j);
    changes(e);
    return e.changed_;
  });
}

std::optional<RegValue> RegistryEdit::query(const std::string& key, const std::string& name) const {
  return find_value(*static_cast<const Json*>(store_), key, name);
}

bool RegistryEdit::create_key(const std::string& key) {
  bool done = create_in(*static_cast<Json*>(store_), key);
  changed_ |= done;
  return done;
}

bool RegistryEdit::set(const std::string& key, const std::string& name, const RegValue& value) {
  bool done = set_in(*static_cast<Json*>(store_), key, name, value);
  changed_ |= done;
  return done;
}

bool RegistryEdit::delete_value(const std::string& key, const std::string& name) {
  bool done = delete_value_in(*static_cast<Json*>(store_), key, name);
  changed_ |= done;
  return done;
}

bool RegistryEdit::delete_tree(const std::string& key) {
  bool done = delete_tree_in(*static_cast<Json*>(store_), key);
  changed_ |= done;
  return done;
}

}  // namespace platform
