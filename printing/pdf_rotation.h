#pragma once
// Turning pages of a finished PDF by a quarter turn without rewriting it: new copies of the
// page objects carrying /Rotate 90 are appended as an incremental update. Only what is needed is
// read, by plain byte scans; files whose cross-reference data are streams are left alone.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn {

// Bounds on the work a damaged or hostile file can cause.
inline constexpr std::size_t xref_section_limit = 64;
inline constexpr std::size_t page_tree_node_limit = 200'000;

// The first position at or after `from` where `needle` occurs.
std::optional<std::size_t> find_bytes(std::string_view data, std::string_view needle, std::size_t from);
// The last position at which `needle` occurs entirely before `end`.
std::optional<std::size_t> rfind_bytes(std::string_view data, std::string_view needle, std::size_t end);
// The unsigned decimal number after the first `key` in `text`, past any white space.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key);
// The next run of bytes between white space, `text` moved past it; empty at the end.
std::string_view next_pdf_token(std::string_view& text);

// Where an object's newest copy starts, and the generation it has there.
struct ObjectPlace {
  std::uint64_t offset = 0;
  std::uint64_t generation = 0;
};
using ObjectMap = std::map<std::uint64_t, ObjectPlace>;

// The bytes of an object from its offset up to its first "endobj".
std::optional<std::string_view> object_body(std::string_view pdf, const ObjectMap& map, std::uint64_t number);

// The PDF with the pages at the zero-based indices of `turn` turned by 90 degrees, as an update
// appended to it; nothing when the update cannot be made (the caller keeps the PDF as it is),
// which includes every encrypted file: its trailer's /Encrypt cannot be carried over by scans.
std::optional<std::string> rotate_pdf_pages(std::string_view pdf, const std::vector<std::uint64_t>& turn);

// How many pages the PDF's page tree has, read by the same scans; nothing when they fail.
std::optional<std::size_t> pdf_page_count(std::string_view pdf);

}  // namespace vorn
