#include "cast/upnp_text.h"

#include "platform/ascii.h"
#include "platform/ipv4.h"

namespace cast {

std::optional<HostPort> host_and_port(std::string_view address) {
  constexpr std::string_view scheme = "http://";
  if (!address.starts_with(scheme)) return std::nullopt;
  std::string_view rest = address.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find('/'));
  auto colon = authority.find(':');
  if (colon == std::string_view::npos) return HostPort{std::string(authority), 80};
  std::string_view digits = authority.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return HostPort{std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

bool is_local_address(std::string_view text) {
  auto a = platform::parse_ipv4(text);
  if (!a) return false;
  unsigned first = *a >> 24, second = (*a >> 16) & 255;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
         (first == 169 && second == 254);
}

std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag) + ">";
  auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  auto gt = xml.find('>', start);
  if (gt == std::string_view::npos) return std::nullopt;
  auto end = xml.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(platform::trim_space(xml.substr(gt + 1, end - gt - 1)));
}

static void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  s = std::move(out);
}

std::string xml_unescape(std::string_view text) {
  std::string s(text);
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&amp;", "&");
  return s;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view relative) {
  if (relative.starts_with("http://") || relative.starts_with("https://")) return std::string(relative);
  auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(relative);
  auto slash = base.find('/', scheme_end + 3);
  std::string_view origin = slash == std::string_view::npos ? base : base.substr(0, slash);
  if (relative.starts_with('/')) return std::string(origin) + std::string(relative);
  auto last = base.rfind('/');
  std::string dir = last != std::string_view::npos && last >= origin.size() ? std::string(base.substr(0, last + 1))
                                                                             : std::string(origin) + "/";
  return dir + std::string(relative);
}

}  // namespace cast
