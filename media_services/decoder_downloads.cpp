#include "media_services/decoder_downloads.h"

#include <cerrno>

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/dir_listing.h"
#include "platform/env.h"
#include "platform/file_writing.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/https_client.h"
#include "updates/signed_list.h"
#include "updates/update_list.h"

namespace decoders {

using Json = nlohmann::json;

namespace {

constexpr std::size_t install_id_chars = 32;

bool is_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The whole file when it has at most `cap` bytes.
std::optional<platform::Bytes> read_capped(const std::string& path, std::uint64_t cap) {
  auto file = platform::ReadFile::open(path, nullptr);
  if (!file) return std::nullopt;
  auto info = file->info(nullptr);
  if (!info || !info->is_file || info->size > cap) return std::nullopt;
  try {
    // One byte more than the file said, to notice a file that grew meanwhile.
    platform::Bytes out = platform::Bytes::with_capacity(static_cast<std::size_t>(info->size) + 1);
    auto n = file->read_into(out, static_cast<std::size_t>(info->size) + 1, 0, nullptr);
    if (!n || *n > cap) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<List> cached(DecoderListCache& cache) {
  std::lock_guard lock(cache.mu);
  return cache.list;
}

// The list of the cache, else fetched, verified, read and cached; or the user's sentence.
std::variant<List, std::string> get_list(DecoderDownloads& d) {
  if (auto list = cached(d.cache)) return std::move(*list);
  GetReply list = d.get(d.server + "/decoders.json", {}, list_limit, list_seconds);
  if (std::holds_alternative<GetFailure>(list)) return std::string(server_error_text);
  GetReply sig = d.get(d.server + "/decoders.json.sig", {}, signature_limit, list_seconds);
  if (std::holds_alternative<GetFailure>(sig)) return std::string(server_error_text);

  std::string_view list_bytes = std::get<platform::Bytes>(list).view();
  if (!updates::verify_signed_list(list_bytes, std::get<platform::Bytes>(sig).view(), d.key))
    return std::string(unsigned_list_text);
  auto read = read_list(list_bytes);
  if (!read) return std::string(unsigned_list_text);
  std::lock_guard lock(d.cache.mu);
  d.cache.list = *read;
  return std::move(*read);
}

// Writes the checked bytes under the entry's name through its staging file, then removes the
// decoder's other versions. Answers the system's description of a failure.
std::optional<std::string> store_file(DecoderDownloads& d, const Entry& entry, const platform::Bytes& bytes) {
  std::lock_guard lock(d.store_mu);
  platform::SysError err;
  errno = 0;
  if (!platform::make_dirs(d.folder)) {
    // A name that exists and is no folder leaves mkdir's EEXIST behind.
    err.code = errno == 0 || errno == EEXIST ? ENOTDIR : errno;
    return err.text();
  }
  const std::string target = platform::join_path(d.folder, entry.file);
  const std::string staging = target + ".part";
  auto file = platform::WriteFile::open(staging, platform::WriteFile::Mode::truncate, &err);
  if (!file) return err.text();
  if (!file->write_all(bytes.span(), &err) || !file->finish(&err)) {
    platform::remove_file(staging);
    return err.text();
  }
  if (!platform::rename_replacing(staging, target, &err)) {
    platform::remove_file(staging);
    return err.text();
  }

  const std::string prefix = entry.name + "-";
  auto names = platform::list_folder(
      d.folder, [&](std::string_view n) { return n != entry.file && n.starts_with(prefix); }, nullptr);
  if (names)
    for (const platform::DirEntry& e : *names) platform::remove_file(platform::join_path(d.folder, e.name));
  return std::nullopt;
}

}  // namespace

GetReply get_bytes(const std::string& address, const Headers& headers, std::uint64_t limit, unsigned seconds) {
  platform::HttpsRequest request;
  request.url = address;
  request.headers = headers;
  request.time_limit = std::chrono::seconds(seconds);
  request.connect_limit = std::chrono::seconds(seconds);
  request.max_body = limit;
  request.error_status_fails = true;
  platform::HttpsResponse got = platform::https_get(request);
  if (!got.ok()) return GetFailure{got.error};
  try {
    return platform::Bytes::copy_of(got.body);
  } catch (const std::bad_alloc&) {
    return GetFailure{"out of memory"};
  }
}

std::string product_name() {
  auto v = platform::env_value("VORN_PRODUCT");
  return v && *v == "pramel" ? "pramel" : "vorn";
}

std::string install_id(const std::string& folder) {
  const std::string path = platform::join_path(folder, "install-id");
  if (auto kept = read_capped(path, 4096)) {
    std::string_view id = platform::trim_space(kept->view());
    if (id.size() == install_id_chars && is_hex(id)) return std::string(id);
  }
  std::uint8_t random[install_id_chars / 2];
  if (!platform::secure_random(random)) throw std::runtime_error("the system's random source could not be read");
  std::string id = platform::hex_lower(random);
  // A failure to keep it is ignored: this download still carries the new identifier.
  platform::make_dirs(folder);
  platform::replace_file(
      path, [&](platform::WriteFile& f, platform::SysError* err) { return f.write_all(bytes_of(id), err); }, nullptr);
  return id;
}

std::variant<platform::Bytes, std::string> fetch_decoder(DecoderDownloads& d, const std::string& name) {
  auto got = get_list(d);
  if (auto* error = std::get_if<std::string>(&got)) return *error;
  const List& list = std::get<List>(got);

  const Entry* entry = nullptr;
  for (const Entry& e : list.decoders)
    if (e.name == name) {
      entry = &e;
      break;
    }
  if (!entry) return std::string(name == "vvc" ? vvc_missing_text : hevc_missing_text);
  if (!safe_file_name(entry->file) || entry->size > max_decoder_size) return std::string(unsafe_entry_text);

  const std::string path = platform::join_path(d.folder, entry->file);
  if (auto kept = read_capped(path, max_decoder_size))
    if (platform::sha256_hex(kept->span()) == entry->sha256) return std::move(*kept);

  Headers headers = {{"X-Vorn-Install", install_id(d.folder)}, {"X-Vorn-Product", product_name()}};
  GetReply body = d.get(d.server + "/" + entry->file, headers, entry->size + 1, download_seconds);
  if (std::holds_alternative<GetFailure>(body)) return std::string(download_error_text);
  platform::Bytes& bytes = std::get<platform::Bytes>(body);
  if (bytes.size() != entry->size || platform::sha256_hex(bytes.span()) != entry->sha256)
    return std::string(wrong_file_text);
  if (auto error = store_file(d, *entry, bytes)) return *error;
  return std::move(bytes);
}

fw::Reply cmd_decoder_fetch(fw::Call& call, DecoderDownloads& d) {
  std::string name = vorn::arg_text(call, "name");
  if (name != "hevc" && name != "vvc") return fw::Reply::fail(updates::fill(no_such_decoder_text, name));
  return vorn::reply_from_blocking(call, [&d, name] {
    auto got = fetch_decoder(d, name);
    if (auto* error = std::get_if<std::string>(&got)) return fw::Reply::fail(*error);
    return fw::Reply::raw(std::move(std::get<platform::Bytes>(got)));
  });
}

}  // namespace decoders
