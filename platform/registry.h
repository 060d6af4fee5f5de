#pragma once
// The per-user registry's stand-in: a small store file holding keys and typed values with the
// registry's rules (names compared without regard to case, a default value named "", REG_SZ,
// REG_DWORD and REG_BINARY). Every change is written to a new file and renamed over the old one
// under an exclusive lock, so readers see either the old store or the new one.
#include <cstdint>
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

class Registry {
 public:
  // `store` is the store file's path; its folder is made when first written.
  explicit Registry(std::string store);

  bool key_exists(const std::string& key) const;
  std::optional<RegValue> query(const std::string& key, const std::string& name) const;
  std::vector<std::string> subkeys(const std::string& key) const;     // names as created
  std::vector<std::string> value_names(const std::string& key) const;
  bool create_key(const std::string& key);  // and every missing key above it
  bool set(const std::string& key, const std::string& name, const RegValue& value);
  bool delete_value(const std::string& key, const std::string& name);  // false when absent
  bool delete_tree(const std::string& key);                            // false when absent

  const std::string& store_path() const { return store_; }

 private:
  std::string store_;
};

// "Software\\Microsoft\\..." with forward slashes, doubled or outer separators tidied.
std::string normalize_key(const std::string& key);

}  // namespace platform
