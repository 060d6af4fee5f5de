#include "host/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace vorn {

std::optional<std::string> page_file(std::string_view path) {
  const PackedFile* begin = page_table::files;
  const PackedFile* end = begin + page_table::file_count;
  auto it = std::lower_bound(begin, end, path,
                             [](const PackedFile& f, std::string_view p) { return std::string_view(f.path) < p; });
  if (it == end || std::string_view(it->path) != path) return std::nullopt;
  std::string out(it->size, '\0');
  std::size_t size = it->size;
  if (BrotliDecoderDecompress(it->packed_size, it->data, &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != it->size)
    return std::nullopt;
  return out;
}

std::string_view page_content_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".bcmap", "application/octet-stream"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : types)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::vector<std::string> page_script_hashes() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < page_table::script_hash_count; ++i) out.emplace_back(page_table::script_hashes[i]);
  return out;
}

}  // namespace vorn
