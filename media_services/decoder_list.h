#pragma once
// The decoder list, decoders.json on the maker's decoder server: its records, its reading
// rules, and the names the program will store a decoder file under.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace decoders {

struct Entry {
  std::string name;
  std::string version;  // read, not used
  std::string file;
  std::string sha256;
  std::uint64_t size = 0;
};

struct List {
  std::vector<Entry> decoders;
};

// The longest decoder file name the program stores.
inline constexpr std::size_t max_file_name = 96;

// The list's JSON; nothing when a key is missing, given twice or of the wrong type.
std::optional<List> read_list(std::string_view json);
// A name the program will store a file under: 1 to `max_file_name` ASCII letters, digits, "-",
// "." and "_", not beginning with ".".
bool safe_file_name(std::string_view file);

}  // namespace decoders
