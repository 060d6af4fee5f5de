#pragma once
// The small HTTP/1.1 client that reads device descriptions and makes SOAP calls on the local
// network: one request per connection, the whole exchange within a time limit, the answer's
// head and body capped. It follows no redirects and speaks no TLS.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cast {

inline constexpr const char* device_unreachable_text = "Could not reach the device: ";
inline constexpr const char* device_timed_out_text = "The device did not answer in time.";
inline constexpr const char* device_garbled_text = "The device's answer could not be read.";
inline constexpr const char* device_too_large_text = "The device's answer is too large.";
inline constexpr const char* device_closed_text = "The device closed the connection.";

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://a.b.c.d[:port]/path"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds limit{3000};  // the whole exchange
  std::chrono::milliseconds connect_limit{0};  // the connection alone, within `limit` (0: all of it)
  std::size_t max_body = 256 * 1024;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The answer, or an error text for the user.
std::variant<HttpAnswer, std::string> http_exchange(const HttpRequest& request);

}  // namespace cast
