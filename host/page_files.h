#pragma once
// The page's files, stored Brotli-compressed inside the executable and unpacked per request.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct PackedFile {
  const char* path;  // begins with "/"
  const unsigned char* data;
  std::size_t packed_size;
  std::size_t size;
};

namespace page_table {
extern const PackedFile files[];
extern const std::size_t file_count;
extern const char* const script_hashes[];
extern const std::size_t script_hash_count;
}  // namespace page_table

// The decompressed bytes of the page file at `path`, or nothing for a path not in the table.
std::optional<std::string> page_file(std::string_view path);
// The content type that a page file is served with, by its extension.
std::string_view page_content_type(std::string_view path);
std::vector<std::string> page_script_hashes();

}  // namespace vorn
