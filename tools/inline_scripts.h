#pragma once
// Finds the inline scripts of an HTML page: the text of every <script> element that has no
// src attribute. Their SHA-256 hashes go into the page's script policy.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace pagepack {

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool has_src_attribute(std::string_view tag) {
  std::string t = lower(tag);
  for (std::size_t pos = t.find("src"); pos != std::string::npos; pos = t.find("src", pos + 1)) {
    bool starts = pos > 0 && std::isspace(static_cast<unsigned char>(t[pos - 1]));
    std::size_t after = pos + 3;
    while (after < t.size() && std::isspace(static_cast<unsigned char>(t[after]))) ++after;
    if (starts && after < t.size() && t[after] == '=') return true;
  }
  return false;
}

inline std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string_view tag = html.substr(pos, tag_end - pos);
    if (!has_src_attribute(tag)) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

}  // namespace pagepack
