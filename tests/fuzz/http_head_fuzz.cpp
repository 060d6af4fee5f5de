// The reading of HTTP heads (a device's request to the media server, a device's answer to the
// client) and of chunked bodies. A head that is read keeps to the caps and says the same when
// written out plainly and read again; a chunked body never outgrows its cap and decodes alike
// however it arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cast/http_head.h"
#include "platform/ascii.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Whether the lines before the first blank one (the first line counted too) and the bytes keep
// to the caps.
bool within_caps(std::string_view head) {
  if (head.size() > cast::max_head_bytes) return false;
  std::size_t lines = 0;
  while (!head.empty()) {
    auto nl = head.find('\n');
    if (platform::trim_space(head.substr(0, nl)).empty()) break;
    ++lines;
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  }
  return lines <= cast::max_head_lines + 1;
}

void request(std::string_view head) {
  auto r = cast::parse_request_head(head);
  if (!r) return;
  check(within_caps(head));
  check(!r->method.empty() && r->method.find_first_of(" \t\r\n\f\v") == std::string::npos);
  check(r->target.find_first_of(" \t\r\n\f\v") == std::string::npos);
  // The version is not read: a request line with no target is written without one too.
  std::string plain = r->method + " " + r->target + (r->target.empty() ? "" : " HTTP/1.1") + "\r\n";
  if (r->range) plain += "Range: " + *r->range + "\r\n";
  if (r->caption_request) plain += "getcaptioninfo.sec: 1\r\n";
  plain += "\r\n";
  if (plain.size() > cast::max_head_bytes) return;
  check(cast::head_end(plain) == plain.size());
  auto again = cast::parse_request_head(plain);
  check(again && again->method == r->method && again->target == r->target && again->range == r->range &&
        again->caption_request == r->caption_request);
}

void response(std::string_view head) {
  auto r = cast::parse_response_head(head);
  if (!r) return;
  check(within_caps(head));
  check(r->status >= 100 && r->status <= 999);
  std::string plain = "HTTP/1.1 " + std::to_string(r->status) + " X\r\n";
  if (r->content_length) plain += "Content-Length: " + std::to_string(*r->content_length) + "\r\n";
  if (r->chunked) plain += "Transfer-Encoding: chunked\r\n";
  plain += "\r\n";
  auto again = cast::parse_response_head(plain);
  check(again && again->status == r->status && again->content_length == r->content_length &&
        again->chunked == r->chunked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto end = cast::head_end(input)) {
    // The end is a line end, and no earlier one ends the head.
    check(*end <= size && input[*end - 1] == '\n');
    check(cast::head_end(input.substr(0, *end)) == *end && !cast::head_end(input.substr(0, *end - 1)));
    request(input.substr(0, *end));
    response(input.substr(0, *end));
  }
  request(input);
  response(input);

  // Fed in two pieces, as a body arrives, and whole: the same state and body, within the cap.
  constexpr std::size_t cap = 4096;
  cast::ChunkedDecoder pieces(cap), whole(cap);
  pieces.feed(input.substr(0, size / 3));
  auto state = pieces.feed(input.substr(size / 3));
  check(whole.feed(input) == state);
  check(pieces.body().size() <= cap && pieces.body() == whole.body());
  return 0;
}
