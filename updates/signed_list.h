#pragma once
// The check shared by every list the maker signs (the update list, the decoder list): an
// Ed25519 signature over the exact bytes served, and the JSON reading rule of such lists.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace updates {

// Whether `signature`, trimmed of white space at both ends, is the canonical standard base64
// of a 64-byte Ed25519 signature that `key` (the 44-character base64 of a 32-byte public key,
// decoded here at each use) makes over exactly `list`. Every failure answers false.
bool verify_signed_list(std::string_view list, std::string_view signature, std::string_view key);

// The list key of this program (a setting).
std::string list_key();

// Reads a JSON text as the program's lists and state file are read: valid UTF-8, one value, and
// no object anywhere in it that names a key twice. Nothing on any failure.
std::optional<nlohmann::json> read_json(std::string_view text);

}  // namespace updates
