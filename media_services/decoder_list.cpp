#include "media_services/decoder_list.h"

#include "platform/safe_names.h"
#include "updates/signed_list.h"

namespace decoders {

using Json = nlohmann::json;

namespace {

bool text_of(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Entry> read_entry(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Entry e;
  if (!text_of(j, "name", e.name) || !text_of(j, "version", e.version) || !text_of(j, "file", e.file) ||
      !text_of(j, "sha256", e.sha256))
    return std::nullopt;
  auto size = j.find("size");
  if (size == j.end()) return std::nullopt;
  if (size->is_number_unsigned()) e.size = size->get<std::uint64_t>();
  else if (size->is_number_integer() && size->get<std::int64_t>() == 0) e.size = 0;  // "-0"
  else return std::nullopt;
  return e;
}

}  // namespace

std::optional<List> read_list(std::string_view json) {
  auto j = updates::read_json(json);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("decoders");
  if (it == j->end() || !it->is_array()) return std::nullopt;
  List list;
  for (const Json& entry : *it) {
    auto e = read_entry(entry);
    if (!e) return std::nullopt;
    list.decoders.push_back(std::move(*e));
  }
  return list;
}

bool safe_file_name(std::string_view file) { return platform::is_safe_file_name(file, max_file_name); }

}  // namespace decoders
