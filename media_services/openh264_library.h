#pragma once
// The OpenH264 library on disk: its folder, the switch marker, the check of an installed copy,
// the download from Cisco's server, and the commands `openh264_state` and `openh264_set`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/channel.h"
#include "platform/files.h"
#include "platform/https_client.h"

namespace vorn {

struct MediaServices;

inline constexpr const char* openh264_notice = "OpenH264 Video Codec provided by Cisco Systems, Inc.";

inline constexpr const char* openh264_unreachable_text =
    "Vorn couldn't download OpenH264 from Cisco. Check the connection and try again.";
inline constexpr const char* openh264_damaged_text = "Cisco's OpenH264 download was damaged.";
inline constexpr const char* openh264_not_cisco_text =
    "The OpenH264 Vorn downloaded wasn't the one Cisco publishes, so it wasn't used.";

// Limits of the download, where it enters: the compressed body and the library it unpacks to.
inline constexpr std::uint64_t openh264_max_body = 16u << 20;
inline constexpr std::size_t openh264_max_library = 64u << 20;
inline constexpr std::chrono::seconds openh264_time_limit{300};
inline constexpr std::chrono::seconds openh264_connect_limit{30};

// The network as the download sees it; tests may give their own.
using HttpsGet = std::function<platform::HttpsResponse(const platform::HttpsRequest&)>;

struct OpenH264Files {
  HttpsGet get = platform::https_get;
  // Held through a whole installation, so that two downloads at once never write the same
  // staging file; the second then finds the first one's library and fetches nothing.
  std::mutex installing;
};

// The library path, or the text of what went wrong.
struct FetchResult {
  std::string path;
  std::string error;
  bool ok() const { return error.empty(); }
};

// The OpenH264 folder counts only while it, and the data folder holding it, are folders of this
// user's that no one else can write into; the library file only while it is this user's and
// no one else can write it. Anything else is refused: another user who made the folder first,
// or can write to the file, never decides what this process loads.
std::string openh264_dir();
bool openh264_on(const std::string& dir);
std::string openh264_library_path(const std::string& dir);
// The installed library's bytes when the file is the one Cisco publishes (read and hashed each
// time, from the folder and file judged as above).
std::optional<std::vector<std::uint8_t>> checked_openh264(const std::string& dir);
// The library's path when checked_openh264 finds it.
std::optional<std::string> installed_openh264(const std::string& dir);
// Installs the library when no checked copy is there. Blocks: runs on the blocking pool.
FetchResult fetch_openh264(OpenH264Files& files, const std::string& dir);

// Whether `bytes` are the library Cisco publishes: the digest setting, when it is 64 lower-case
// hexadecimal characters, equals their SHA-256.
bool is_published_openh264(std::span<const std::uint8_t> bytes);
// The release that the library file's name carries ("2.6.0" of "libopenh264-2.6.0-linux64.8.so"),
// or empty when it names none.
std::string openh264_release_in_name(std::string_view file_name);
// The first stream of a bzip2 body, up to `cap` bytes of output (what lies beyond is not read).
// Nothing when the body is not a whole bzip2 stream.
std::optional<std::vector<std::uint8_t>> bunzip2(std::span<const std::uint8_t> body, std::size_t cap);

// The state record both commands answer, keys in the page's order. `version` is the release in
// use: the loaded library's own, else the release of the file that is installed or fetched.
std::string openh264_record(bool enabled, bool installed, const std::string& version);
std::string openh264_version(MediaServices& media);

fw::Reply cmd_openh264_state(fw::Call& call, MediaServices& media);
fw::Reply cmd_openh264_set(fw::Call& call, MediaServices& media);

}  // namespace vorn
