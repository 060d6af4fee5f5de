#pragma once
// Reading HTTP/1.1 heads from peers on the network: the requests devices send to the media
// server and the answers devices give the client. Everything here is untrusted and capped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cast {

inline constexpr std::size_t max_head_bytes = 16 * 1024;  // a head longer than this is refused
inline constexpr std::size_t max_head_lines = 100;        // header lines, the first line excluded

// Where the head ends: the index just past the first line that is empty after trimming (a
// line ends at "\n"), or nothing while no such line has arrived.
std::optional<std::size_t> head_end(std::string_view bytes);

struct RequestHead {
  std::string method, target;
  std::optional<std::string> range;  // the last "range" header, trimmed
  bool caption_request = false;      // a "getcaptioninfo.sec" header was sent
};

// A request head (the bytes up to its end). Nothing when it is not UTF-8 text, has no request
// line, or breaks the caps above.
std::optional<RequestHead> parse_request_head(std::string_view head);

struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// An answer's head: "HTTP/1.x NNN ..." then header lines. Nothing when it is malformed,
// gives two different lengths, or breaks the caps.
std::optional<ResponseHead> parse_response_head(std::string_view head);

// Decodes a chunked body as it arrives, refusing one that grows past `max_body`.
class ChunkedDecoder {
 public:
  enum class State { more, done, bad, too_large };
  explicit ChunkedDecoder(std::size_t max_body) : max_body_(max_body) {}
  // Takes more bytes; the decoded body so far is body().
  State feed(std::string_view bytes);
  const std::string& body() const { return body_; }

 private:
  enum class Step { size_line, data, data_end, trailer };
  std::size_t max_body_;
  std::string body_, line_;
  Step step_ = Step::size_line;
  std::uint64_t left_ = 0;
  State state_ = State::more;
};

}  // namespace cast
