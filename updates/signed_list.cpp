#include "updates/signed_list.h"

#include <set>
#include <vector>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/settings.h"

namespace updates {

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

std::string list_key() { return platform::setting(platform::settings::list_key); }

bool verify_signed_list(std::string_view list, std::string_view signature, std::string_view key) {
  auto public_key = platform::decode_base64(key);
  if (!public_key || public_key->size() != 32) return false;
  auto sig = platform::decode_base64(platform::trim_space(signature));
  if (!sig || sig->size() != 64) return false;
  return platform::ed25519_verify(*public_key, *sig, bytes_of(list));
}

std::optional<nlohmann::json> read_json(std::string_view text) {
  using Json = nlohmann::json;
  // One set of keys seen per object open at the moment; a key seen twice spoils the text.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& value) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end: if (!open_objects.empty()) open_objects.pop_back(); break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(value.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace updates
