#include "commands/office_fonts.h"

#include <algorithm>
#include <vector>

#include "commands/arguments.h"
#include "commands/file_reading.h"
#include "commands/text.h"
#include "platform/ascii.h"
#include "platform/bytes.h"
#include "platform/confined_folder.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace vorn {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

bool is_family_name(std::string_view family) {
  if (family.empty() || family.size() > family_max_bytes) return false;
  if (family.front() == ' ' || family.back() == ' ') return false;
  return std::all_of(family.begin(), family.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
  });
}

std::string cloud_font_folder(const std::string& local_data) {
  std::string folder = local_data;
  for (const char* part : {"Microsoft", "FontCache", "4", "CloudFonts"}) folder = platform::join_path(folder, part);
  return folder;
}

bool is_font_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3 || utf8_lossy(name) != name) return false;
  return platform::equals_ascii_nocase(ext, "ttf") || platform::equals_ascii_nocase(ext, "otf");
}

fw::Reply cmd_office_font(fw::Call& call, FileState&) {
  std::string family = arg_text(call, "family");
  if (!is_family_name(family)) return fw::Reply::fail(not_office_font_text);
  auto local = platform::local_app_data();
  if (!local) return fw::Reply::fail(not_office_font_text);

  // The family's folder is opened beneath the cache: a link that leads out of it counts as no
  // folder at all.
  auto cache = platform::ConfinedFolder::open(cloud_font_folder(*local), nullptr);
  auto folder = cache ? cache->folder(family, nullptr) : std::nullopt;
  if (!folder) return fw::Reply::fail(not_office_font_text);
  platform::SysError err;
  auto names = folder->names(&err);
  if (!names) return fw::Reply::fail(read_error_text(err.code));

  std::sort(names->begin(), names->end());  // by the names' bytes
  if (names->size() > font_entries_looked_at) names->resize(font_entries_looked_at);
  std::vector<std::string> records;
  std::size_t total = 0;
  for (const std::string& name : *names) {
    if (!is_font_name(name)) continue;
    // The size is looked at before anything is read; links leading out of the folder, folders
    // and oversized files are skipped without a word.
    auto file = folder->read_file(name, font_file_max_bytes);
    if (file.outcome != platform::ConfinedFolder::Read::Outcome::read) continue;
    std::string record;
    put_u32(record, static_cast<std::uint32_t>(file.bytes.size()));
    total += record.size() + file.bytes.size();
    records.push_back(std::move(record));
    records.push_back(std::move(file.bytes));
  }
  platform::Bytes answer = platform::Bytes::with_capacity(total);
  for (std::string& part : records) {
    answer.append({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
    std::string().swap(part);  // each piece goes as soon as it is in the answer
  }
  return fw::Reply::raw(std::move(answer));
}

}  // namespace vorn
