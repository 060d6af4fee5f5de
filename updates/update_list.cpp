#include "updates/update_list.h"

#include <charconv>

#include "platform/ascii.h"
#include "updates/signed_list.h"

namespace updates {

using Json = nlohmann::json;

namespace {

constexpr std::string_view way_names[] = {"none", "windows", "mac", "tarball", "system", "android"};

// A key the record may leave out reads as `absent`; a present key must have the wanted type.
bool text_member(const Json& object, const char* key, std::string& out, bool required) {
  auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<File> read_file(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  File f;
  if (!text_member(j, "os", f.os, true) || !text_member(j, "arch", f.arch, false) ||
      !text_member(j, "kind", f.kind, true) || !text_member(j, "file", f.file, false))
    return std::nullopt;
  if (auto it = j.find("url"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    f.url = it->get<std::string>();
  }
  return f;
}

std::uint64_t version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return n;
}

struct Package {
  InstallWay way;
  std::string_view os, kind, arch;  // arch "" matches any
};
constexpr Package packages[] = {
    {InstallWay::windows, "windows", "msixbundle", ""},
    {InstallWay::mac, "mac", "dmg", ""},
    {InstallWay::tarball, "linux", "tar.gz", "x86_64"},
    {InstallWay::android, "android", "apk", ""},
};

}  // namespace

std::string_view way_name(InstallWay way) { return way_names[static_cast<int>(way)]; }

InstallWay way_from_name(std::string_view name) {
  for (int i = 0; i < 6; ++i)
    if (way_names[i] == name) return static_cast<InstallWay>(i);
  return InstallWay::none;
}

std::string fill(std::string_view text, std::string_view value) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::optional<Manifest> read_manifest(std::string_view json) {
  auto j = read_json(json);
  if (!j || !j->is_object()) return std::nullopt;
  Manifest m;
  if (!text_member(*j, "version", m.version, true)) return std::nullopt;
  if (auto it = j->find("files"); it != j->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& entry : *it) {
      auto f = read_file(entry);
      if (!f) return std::nullopt;
      m.files.push_back(std::move(*f));
    }
  }
  return m;
}

std::variant<VerifiedList, std::string> fetch_update_list(const Fetch& fetch, const std::string& server,
                                                         std::string_view key) {
  FetchReply list = fetch(server + "/manifest.json");
  if (auto* error = std::get_if<std::string>(&list)) return *error;
  const Response& list_reply = std::get<Response>(list);
  if (list_reply.status != 200) return fill(list_status_text, std::to_string(list_reply.status));

  FetchReply sig = fetch(server + "/manifest.json.sig");
  if (auto* error = std::get_if<std::string>(&sig)) return *error;
  const Response& sig_reply = std::get<Response>(sig);
  if (sig_reply.status != 200) return fill(signature_status_text, std::to_string(sig_reply.status));

  if (!verify_signed_list(list_reply.body, sig_reply.body, key)) return std::string(signature_mismatch_text);
  auto manifest = read_manifest(list_reply.body);
  if (!manifest) return std::string(signature_mismatch_text);
  return VerifiedList{std::move(*manifest), list_reply.body};
}

std::vector<std::uint64_t> version_parts(std::string_view version) {
  version = platform::trim_space(version);
  std::vector<std::uint64_t> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = version.find('.', start);
    parts.push_back(version_piece(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_newer(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> pa = version_parts(a), pb = version_parts(b);
  if (pa.size() == 1 && pa[0] == 0) return false;
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string short_version(std::string_view version) {
  while (version.ends_with(".0")) version.remove_suffix(2);
  return std::string(version);
}

std::optional<File> choose_package(const Manifest& manifest, InstallWay way) {
  for (const Package& p : packages) {
    if (p.way != way) continue;
    for (const File& f : manifest.files)
      if (f.os == p.os && f.kind == p.kind && (p.arch.empty() || f.arch == p.arch)) return f;
  }
  return std::nullopt;
}

std::string package_address(const Manifest& manifest, const File& file, const std::string& server) {
  if (file.url) return *file.url;
  return server + "/" + manifest.version + "/" + file.file;
}

}  // namespace updates
