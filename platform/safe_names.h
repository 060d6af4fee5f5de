#pragma once
// Names from outside that the program stores a file under, inside a folder of its own.
#include <cstddef>
#include <string_view>

namespace platform {

// 1 to `max_bytes` ASCII letters, digits, "-", "." and "_", not beginning with ".": no folder
// separator, no parent, no hidden file, nothing a file system could read otherwise.
inline bool is_safe_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.empty() || name.size() > max_bytes || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace platform
