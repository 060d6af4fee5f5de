#pragma once
// The per-user registry's stand-in: a small store file holding keys and typed values with the
// registry's rules (names compared without regard to case, a default value named "", REG_SZ,
// REG_DWORD and REG_BINARY). Every change is written to a new file and renamed over the old one
// under an exclusive lock, so readers see either the old store or the new one. Readers parse the
// store once and keep it until the file changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegType { sz = 1, binary = 3, dword = 4 };

struct RegValue {
  RegType type = RegType::sz;
  std::vector<std::uint8_t> data;  // REG_SZ: UTF-8 text; REG_DWORD: 4 bytes little-endian

  static RegValue text(const std::string& s);
  static RegValue dword(std::uint32_t v);
  static RegValue binary(std::vector<std::uint8_t> bytes);
  std::optional<std::uint32_t> as_dword() const;
  std::optional<std::string> as_text() const;
};

// Changes made inside Registry::edit, on the store as it was read under the edit's lock.
class RegistryEdit {
 public:
  std::optional<RegValue> query(const std::string& key, const std::string& name) const;
  bool create_key(const std::string& key);
  bool set(const std::string& key, const std::string& name, const RegValue& value);
  bool delete_value(const std::string& key, const std::string& name);  // false when absent
  bool delete_tree(const std::string& key);                            // false when absent

 private:
  friend class Registry;
  explicit RegistryEdit(void* store) : store_(store) {}
  void* store_;
  bool changed_ = false;
};

class Registry {
 public:
  // `store` is the store file's path; its folder is made when first written. A store that is
  // damaged (not a store at all) is never written over: a change first moves it aside to
  // "<store>.damaged-N" and tells `note` so in one line.
  explicit Registry(std::string store, std::function<void(const std::string& line)> note = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  bool key_exists(const std::string& key) const;
  std::optional<RegValue> query(const std::string& key, const std::string& name) const;
  std::vector<std::string> subkeys(const std::string& key) const;     // names as created
  std::vector<std::string> value_names(const std::string& key) const;
  bool create_key(const std::string& key);  // and every missing key above it
  bool set(const std::string& key, const std::string& name, const RegValue& value);
  bool delete_value(const std::string& key, const std::string& name);  // false when absent
  bool delete_tree(const std::string& key);                            // false when absent
  // Many changes under one lock and one replacement of the store; nothing is written when
  // `changes` changed nothing. False when the store could not be written, or could not be read
  // and so is left as it was.
  bool edit(const std::function<void(RegistryEdit&)>& changes);

  const std::string& store_path() const { return store_; }

 private:
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  template <typename Change>
  bool change(Change change_store);

  std::string store_;
  std::function<void(const std::string&)> note_;
  mutable std::mutex load_mu_;
  mutable std::mutex cache_mu_;
  mutable std::shared_ptr<const Snapshot> cache_;
};

// "Software\\Microsoft\\..." with forward slashes, doubled or outer separators tidied.
std::string normalize_key(const std::string& key);

}  // namespace platform
