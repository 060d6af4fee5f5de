#include "commands/media_scheme.h"

#include <algorithm>
#include <memory>

#include "commands/arguments.h"
#include "commands/file_state.h"
#include "platform/ascii.h"
#include "platform/files.h"

namespace vorn {

using platform::Bytes;

namespace {

constexpr std::string_view origin_text = "http://vorodider.orovozevo";

struct TypeByExtension {
  std::string_view extension, type;
};
constexpr TypeByExtension media_types[] = {
    {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},  {"aac", "audio/aac"},   {"wav", "audio/wav"},
    {"flac", "audio/flac"}, {"ogg", "audio/ogg"},  {"oga", "audio/ogg"},   {"opus", "audio/ogg"},
    {"weba", "audio/webm"}, {"mp4", "video/mp4"},  {"m4v", "video/mp4"},   {"mov", "video/mp4"},
    {"webm", "video/webm"}, {"ogv", "video/ogg"},
};

MediaAnswer status_only(int status) {
  MediaAnswer a;
  a.status = status;
  return a;
}

MediaAnswer with_body(int status, std::string_view type, Bytes body) {
  MediaAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", std::string(type)},
               {"Access-Control-Allow-Origin", "*"},
               {"Accept-Ranges", "bytes"},
               {"Content-Length", std::to_string(body.size())}};
  a.body = std::move(body);
  return a;
}

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

std::string media_origin() { return std::string(origin_text); }

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string media_url(const std::string& path) { return media_origin() + "/" + percent_encode(path); }

std::string_view media_type(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& t : media_types)
    if (t.extension == ext) return t.type;
  return "application/octet-stream";
}

std::optional<ByteRange> usable_range(const std::string* header, std::uint64_t size) {
  if (!header || !visible_ascii(*header)) return std::nullopt;
  std::string_view v = *header;
  constexpr std::string_view unit = "bytes=";
  if (!v.starts_with(unit)) return std::nullopt;
  v.remove_prefix(unit.size());
  v = platform::trim_space(v.substr(0, v.find(',')));
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view start = v.substr(0, dash), end = v.substr(dash + 1);
  if (!start.empty()) {
    auto first = parse_u64(start);
    if (!first || *first >= size) return std::nullopt;
    if (end.empty()) return ByteRange{*first, size - 1};
    auto last = parse_u64(end);
    if (!last) return std::nullopt;
    return ByteRange{*first, std::min(*last, size - 1)};
  }
  // A suffix: the last N bytes.
  auto n = parse_u64(end);
  if (!n) return std::nullopt;
  std::uint64_t count = std::max<std::uint64_t>(*n, 1);
  return ByteRange{count <= size ? size - count : 0, size == 0 ? 0 : size - 1};
}

const std::string* MediaAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

MediaAnswer serve_media(Allowed& allowed, const MediaRequest& request, const FileHooks& hooks) {
  std::string_view encoded = request.path;
  while (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
  if (encoded.empty()) return status_only(400);
  // The path's own bytes: a name that is not UTF-8 plays too.
  std::string path = percent_decode_bytes(encoded);
  if (path.empty() || path.find('\0') != std::string::npos) return status_only(400);
  auto opened = open_allowed(allowed, path, hooks);
  auto* allowed_file = std::get_if<AllowedFile>(&opened);
  if (!allowed_file) return status_only(403);

  platform::SysError err;
  auto file = allowed_file->file.reopen_for_reading(&err);
  if (!file) return status_only(404);
  auto info = file->info(&err);
  if (!info) return status_only(404);
  const std::uint64_t size = info->size;
  std::string_view type = media_type(path);

  try {
    const std::string* range_header = request.range ? &*request.range : nullptr;
    if (auto range = usable_range(range_header, size)) {
      std::uint64_t first = range->first;
      std::uint64_t last = std::min({first + (media_piece_limit - 1), range->last, size == 0 ? 0 : size - 1});
      if (last < first) {
        MediaAnswer a = status_only(416);
        a.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return a;
      }
      std::uint64_t count = last - first + 1;
      Bytes body = Bytes::with_capacity(count);
      auto got = file->read_into(body, count, first, &err);
      if (!got || *got != count) return status_only(500);
      MediaAnswer a = with_body(206, type, std::move(body));
      a.headers.emplace_back("Content-Range", content_range(first, last, size));
      return a;
    }
    std::uint64_t count = std::min(size, media_piece_limit);
    Bytes body = Bytes::with_capacity(count);
    auto got = file->read_into(body, count, 0, &err);
    if (!got) return status_only(500);
    if (size <= media_piece_limit) return with_body(200, type, std::move(body));
    // The file ended before the piece that the Content-Range would promise.
    if (*got != media_piece_limit) return status_only(500);
    MediaAnswer a = with_body(206, type, std::move(body));
    a.headers.emplace_back("Content-Range", content_range(0, media_piece_limit - 1, size));
    return a;
  } catch (const std::bad_alloc&) {
    return status_only(500);
  }
}

namespace {

fw::SchemeResponse as_response(MediaAnswer&& a) {
  fw::SchemeResponse r;
  r.status = a.status;
  // The framework writes Content-Length from the body it sends.
  for (auto& h : a.headers)
    if (h.first != "Content-Length") r.headers.push_back(std::move(h));
  r.body = std::move(a.body);
  return r;
}

// The total size from "bytes first-last/size".
std::optional<std::uint64_t> size_of(const std::string* content_range_value) {
  if (!content_range_value) return std::nullopt;
  auto slash = content_range_value->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return parse_u64(std::string_view(*content_range_value).substr(slash + 1));
}

}  // namespace

fw::SchemeResponse answer_media_request(Allowed& allowed, const fw::SchemeRequest& request,
                                        const FileHooks& hooks) {
  MediaRequest first_request{request.path, std::nullopt};
  for (const auto& [k, v] : request.headers)
    if (k == "range") first_request.range = v;
  MediaAnswer first = serve_media(allowed, first_request, hooks);
  if (first.status != 206) return as_response(std::move(first));
  auto size = size_of(first.header("Content-Range"));
  if (!size) return as_response(status_only(500));

  // The whole range the request asked for: its usable range, or the whole file.
  auto asked = usable_range(first_request.range ? &*first_request.range : nullptr, *size);
  ByteRange whole = asked.value_or(ByteRange{0, *size - 1});
  std::uint64_t sent = first.body.size();
  fw::SchemeResponse r;
  r.status = asked ? 206 : 200;
  for (auto& h : first.headers)
    if (h.first != "Content-Length" && h.first != "Content-Range") r.headers.push_back(h);
  if (asked) r.headers.emplace_back("Content-Range", content_range(whole.first, whole.last, *size));
  r.length = whole.last - whole.first + 1;
  if (sent >= r.length) {
    r.body = std::move(first.body);
    return r;
  }

  struct Fill {
    Allowed* allowed;
    FileHooks hooks;
    std::string path;
    std::uint64_t next, last;
    std::optional<Bytes> first;
  };
  auto fill = std::make_shared<Fill>(Fill{&allowed, hooks, request.path, whole.first + sent, whole.last,
                                          std::move(first.body)});
  // Each pull is a request of its own: the file is opened, tested and read anew, and a piece
  // that does not continue exactly where the last one ended ends the body.
  r.next_piece = [fill](Bytes& piece) {
    if (fill->first) {
      piece = std::move(*fill->first);
      fill->first.reset();
      return true;
    }
    if (fill->next > fill->last) return false;
    std::string range = "bytes=" + std::to_string(fill->next) + "-" + std::to_string(fill->last);
    MediaAnswer a = serve_media(*fill->allowed, {fill->path, range}, fill->hooks);
    const std::string* cr = a.header("Content-Range");
    std::string expected = "bytes " + std::to_string(fill->next) + "-";
    if (a.status != 206 || !cr || !cr->starts_with(expected) || a.body.empty()) {
      fill->next = fill->last + 1;
      return false;
    }
    fill->next += a.body.size();
    piece = std::move(a.body);
    return fill->next <= fill->last;
  };
  return r;
}

fw::Scheme media_scheme(FileState& state) {
  fw::Scheme s;
  s.name = std::string(media_scheme_name);
  s.http_origin = media_origin();
  s.handle = [&state](const fw::SchemeRequest& request) {
    return answer_media_request(state.allowed, request, state.hooks);
  };
  return s;
}

fw::Reply cmd_media_url(fw::Call& call, FileState& st) {
  std::string path = arg_path(call, "path");
  auto opened = open_allowed(st.allowed, path, st.hooks);
  if (auto* refused = std::get_if<std::string>(&opened)) return fw::Reply::fail(*refused);
  // The address names the file that was decided on, by its canonical path.
  return fw::Reply::json(media_url(std::get<AllowedFile>(opened).canonical));
}

}  // namespace vorn
