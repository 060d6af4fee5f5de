#pragma once
// The update list: the maker's manifest.json and its detached signature manifest.json.sig on
// the download server, the Manifest and File records, version texts, and the one package for
// this copy. Runs on blocking threads; keeps no state between calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace updates {

// The program's own version, which every comparison is made against.
inline constexpr std::string_view running_version = "2.9.0";

// How this copy can be updated, sent to the page by its name.
enum class InstallWay { none, windows, mac, tarball, system, android };
std::string_view way_name(InstallWay way);
// The way a setting names; anything else is "none".
InstallWay way_from_name(std::string_view name);

struct File {
  std::string os;
  std::string arch;                // "" when absent
  std::string kind;
  std::optional<std::string> url;  // null when absent
  std::string file;                // "" when absent
};

struct Manifest {
  std::string version;
  std::vector<File> files;
};

// A list whose signature verified, and the exact bytes it was verified over.
struct VerifiedList {
  Manifest manifest;
  std::string bytes;
};

// A fetch's answer: every status with its body, or the HTTP client's text for a failure to
// connect, send or receive.
struct Response {
  std::uint16_t status = 0;
  std::string body;
};
using FetchReply = std::variant<Response, std::string>;
using Fetch = std::function<FetchReply(const std::string& address)>;

// Texts of a failed fetch of the list.
inline constexpr const char* list_status_text = "the update list answered {}";
inline constexpr const char* signature_status_text = "the update list's signature answered {}";
inline constexpr const char* signature_mismatch_text = "the update list's signature didn't match";

// The list's JSON read as a Manifest; nothing when `version` is missing, a value has another
// type, or an object names a key twice.
std::optional<Manifest> read_manifest(std::string_view json);

// Fetches `server`/manifest.json, then `server`/manifest.json.sig, verifies the signature
// with `key` and reads the list. Answers the verified list or one line of text.
std::variant<VerifiedList, std::string> fetch_update_list(const Fetch& fetch, const std::string& server,
                                                         std::string_view key);

// "2.9.0" gives [2, 9, 0]; a piece that is not a plain decimal number counts as 0.
std::vector<std::uint64_t> version_parts(std::string_view version);
bool is_newer(std::string_view a, std::string_view b);
// The version as the user sees it: trailing ".0" pieces dropped (3.0.0 shows as 3).
std::string short_version(std::string_view version);

// The package for this install way, the first fitting entry in list order; none for "none"
// and "system".
std::optional<File> choose_package(const Manifest& manifest, InstallWay way);
// The file's own address, else `server`/<the list's version as written>/<file>.
std::string package_address(const Manifest& manifest, const File& file, const std::string& server);

// Puts `value` where a message text holds "{}" (a status, a version, an error), once.
std::string fill(std::string_view text, std::string_view value);

}  // namespace updates
