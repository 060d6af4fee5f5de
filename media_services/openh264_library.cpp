#include "media_services/openh264_library.h"

#include <bzlib.h>

#include <nlohmann/json.hpp>

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "media_services/media_services.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/private_folder.h"
#include "platform/settings.h"

namespace vorn {

namespace {

bool is_lower_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An open file's bytes, when they can be read and are no more than any library the download
// installs; a larger file cannot be one.
std::optional<std::vector<std::uint8_t>> read_library(const platform::ReadFile& file) {
  auto info = file.info(nullptr);
  if (!info || !info->is_file || info->size > openh264_max_library) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info->size));
  auto got = file.read_at(bytes.data(), bytes.size(), 0, nullptr);
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

std::string library_name() { return platform::setting(platform::settings::openh264_file); }

std::string download_address() {
  return platform::setting(platform::settings::openh264_server) + "/" + library_name() + ".bz2";
}

// The OpenH264 folder, reached through the data folder that holds it; both must be this user's
// alone. `create` makes what is missing.
std::optional<platform::OwnFolder> open_folder(const std::string& dir, bool create, platform::SysError* err) {
  auto data = platform::OwnFolder::open(platform::path_dir(dir), create, err);
  if (!data) return std::nullopt;
  return data->folder(platform::path_name(dir), create, err);
}

}  // namespace

std::string openh264_release_in_name(std::string_view name) {
  constexpr std::string_view prefix = "libopenh264-";
  if (!name.starts_with(prefix)) return {};
  name.remove_prefix(prefix.size());
  name = name.substr(0, name.find('-'));
  // Numbers joined by dots: "2.6.0".
  bool after_digit = false;
  for (char c : name) {
    if (c >= '0' && c <= '9') after_digit = true;
    else if (c == '.' && after_digit) after_digit = false;
    else return {};
  }
  return after_digit ? std::string(name) : std::string();
}

bool is_published_openh264(std::span<const std::uint8_t> bytes) {
  std::string published = platform::setting(platform::settings::openh264_sha256);
  return is_lower_hex_digest(published) && platform::sha256_hex(bytes) == published;
}

std::optional<std::vector<std::uint8_t>> bunzip2(std::span<const std::uint8_t> body, std::size_t cap) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  // bzip2 counts in unsigned ints: feed and drain it in pieces it can count.
  constexpr std::size_t piece = 1u << 30;
  std::vector<std::uint8_t> out(std::min<std::size_t>(cap, std::max<std::size_t>(body.size() * 4, 1u << 20)));
  std::size_t in_used = 0, out_used = 0;
  bool whole = false;
  while (true) {
    if (s.avail_in == 0 && in_used < body.size()) {
      std::size_t n = std::min(piece, body.size() - in_used);
      s.next_in = const_cast<char*>(reinterpret_cast<const char*>(body.data() + in_used));
      s.avail_in = static_cast<unsigned>(n);
      in_used += n;
    }
    if (out_used == out.size()) {
      if (out.size() >= cap) {  // the cap: what lies beyond is not read
        whole = true;
        break;
      }
      out.resize(std::min(cap, out.size() * 2));
    }
    std::size_t room = std::min(piece, out.size() - out_used);
    s.next_out = reinterpret_cast<char*>(out.data() + out_used);
    s.avail_out = static_cast<unsigned>(room);
    unsigned given = s.avail_in;
    int rc = BZ2_bzDecompress(&s);
    std::size_t made = room - s.avail_out;
    out_used += made;
    if (rc == BZ_STREAM_END) {
      whole = true;
      break;
    }
    if (rc != BZ_OK) break;  // not bzip2, or damaged
    // All the input taken and nothing more comes out: the stream was cut short.
    if (made == 0 && s.avail_in == given && s.avail_in == 0 && in_used == body.size()) break;
  }
  BZ2_bzDecompressEnd(&s);
  if (!whole) return std::nullopt;
  out.resize(out_used);
  return out;
}

std::string openh264_dir() { return platform::join_path(platform::program_data_folder(), "openh264"); }

bool openh264_on(const std::string& dir) {
  auto folder = open_folder(dir, false, nullptr);
  return folder && folder->has("on");
}

std::string openh264_library_path(const std::string& dir) { return platform::join_path(dir, library_name()); }

std::optional<std::vector<std::uint8_t>> checked_openh264(const std::string& dir) {
  auto folder = open_folder(dir, false, nullptr);
  if (!folder) return std::nullopt;
  auto file = folder->read_file(library_name(), nullptr);
  if (!file) return std::nullopt;
  auto bytes = read_library(*file);
  if (!bytes || !is_published_openh264(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> installed_openh264(const std::string& dir) {
  if (!checked_openh264(dir)) return std::nullopt;
  return openh264_library_path(dir);
}

FetchResult fetch_openh264(OpenH264Files& files, const std::string& dir) {
  std::lock_guard installing(files.installing);
  if (auto path = installed_openh264(dir)) return {*path, {}};

  platform::HttpsRequest request;
  request.url = download_address();
  request.time_limit = openh264_time_limit;
  request.connect_limit = openh264_connect_limit;
  request.max_body = openh264_max_body;
  request.error_status_fails = true;
  platform::HttpsResponse got = files.get(request);
  if (!got.ok()) {
    // A body that was coming and broke off, or grew too long, is told in the client's words;
    // everything before it (no answer, TLS, an error status, a failed redirect) in ours.
    bool reading = got.outcome == platform::HttpsOutcome::too_large || (got.status >= 200 && got.status < 300);
    return {{}, reading ? got.error : openh264_unreachable_text};
  }
  auto library = bunzip2(got.body, openh264_max_library);
  if (!library) return {{}, openh264_damaged_text};
  if (!is_published_openh264(*library)) return {{}, openh264_not_cisco_text};

  platform::SysError err;
  auto folder = open_folder(dir, true, &err);
  if (!folder) return {{}, err.text()};
  const std::string name = library_name(), staging = name + ".part";
  // A new file under the name, which is this user's alone; a copy this process has loaded
  // runs from memory of its own.
  if (!folder->write(staging, *library, &err) || !folder->rename(staging, name, &err)) return {{}, err.text()};
  return {openh264_library_path(dir), {}};
}

std::string openh264_record(bool enabled, bool installed, const std::string& version) {
  nlohmann::ordered_json record = {
      {"supported", true}, {"enabled", enabled},         {"installed", installed},
      {"version", version}, {"notice", openh264_notice}, {"forced", false},
  };
  return record.dump();
}

std::string openh264_version(MediaServices& media) {
  std::string loaded = openh264_loaded_release(media.h264);
  return loaded.empty() ? openh264_release_in_name(library_name()) : loaded;
}

fw::Reply cmd_openh264_state(fw::Call&, MediaServices& media) {
  std::string dir = openh264_dir();
  return fw::Reply::json_text(
      openh264_record(openh264_on(dir), installed_openh264(dir).has_value(), openh264_version(media)));
}

fw::Reply cmd_openh264_set(fw::Call& call, MediaServices& media) {
  bool on = arg_bool(call, "on");
  return reply_from_blocking(call, [on, &media] {
    std::string dir = openh264_dir();
    if (!on) {
      // Only a folder of ours is touched; another user's is left as it is.
      if (auto folder = open_folder(dir, false, nullptr)) {
        folder->remove("on");
        // A library this process has loaded stays where it is, as it would on a system that
        // refuses to delete a loaded library; a later switch-on then finds it installed.
        if (!openh264_loaded(media.h264)) folder->remove(library_name());
      }
    } else {
      FetchResult fetched = fetch_openh264(media.openh264, dir);
      if (!fetched.ok()) return fw::Reply::fail(fetched.error);
      platform::SysError err;
      auto folder = open_folder(dir, true, &err);
      static constexpr std::uint8_t on_bytes[] = {'o', 'n'};
      if (!folder || !folder->write("on", on_bytes, &err)) return fw::Reply::fail(err.text());
    }
    return fw::Reply::json_text(
        openh264_record(openh264_on(dir), installed_openh264(dir).has_value(), openh264_version(media)));
  });
}

}  // namespace vorn
