#pragma once
// The address and XML rules that device descriptions and SOAP answers are read with. These are
// deliberately plain text searches: devices' XML is small and often not well-formed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cast {

struct HostPort {
  std::string host;
  std::uint16_t port = 80;
};

// "http://host[:port]/..." only; any other scheme, or a port that is not a 16-bit number,
// gives nothing.
std::optional<HostPort> host_and_port(std::string_view address);
// A private or link-local IPv4 address (10/8, 172.16/12, 192.168/16, 169.254/16).
bool is_local_address(std::string_view text);
// The trimmed text of the first element whose name starts with `tag`; not unescaped.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag);
std::string xml_unescape(std::string_view text);
// For text placed in XML: & < > and the double quote.
std::string xml_escape(std::string_view text);
// A relative address resolved against a base address.
std::string join_url(std::string_view base, std::string_view relative);

}  // namespace cast
