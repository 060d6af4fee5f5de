#include "cast/http_head.h"

#include <vector>

#include "cast/upnp_text.h"
#include "commands/text.h"
#include "platform/ascii.h"

namespace cast {

using platform::equals_ascii_nocase;

namespace {

// The head's lines without their line ends.
std::optional<std::vector<std::string_view>> head_lines(std::string_view head) {
  if (head.size() > max_head_bytes) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (platform::trim_space(line).empty()) break;
    if (lines.size() > max_head_lines) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

// A request head must be text; what a stray byte would mean is not guessed.
bool valid_utf8(std::string_view s) { return vorn::utf8_lossy(s) == s; }

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::size_t> head_end(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    // The request line itself is never the end, however it looks.
    if (start > 0 && platform::trim_space(bytes.substr(start, nl - start)).empty()) return nl + 1;
  }
  return std::nullopt;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  if (!valid_utf8(head)) return std::nullopt;
  auto lines = head_lines(head);
  if (!lines || lines->empty()) return std::nullopt;
  RequestHead out;
  std::string_view first = (*lines)[0];
  auto word = [&first]() {
    first = first.substr(std::min(first.size(), first.find_first_not_of(" \t\r\n\f\v")));
    auto end = first.find_first_of(" \t\r\n\f\v");
    std::string_view w = first.substr(0, end);
    first = end == std::string_view::npos ? std::string_view() : first.substr(end);
    return std::string(w);
  };
  out.method = word();
  out.target = word();
  for (std::size_t i = 1; i < lines->size(); ++i) {
    std::string_view line = (*lines)[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (equals_ascii_nocase(name, "range")) out.range = std::string(platform::trim_space(line.substr(colon + 1)));
    if (equals_ascii_nocase(platform::trim_space(name), "getcaptioninfo.sec")) out.caption_request = true;
  }
  return out;
}

std::optional<ResponseHead> parse_response_head(std::string_view head) {
  auto lines = head_lines(head);
  if (!lines || lines->empty()) return std::nullopt;
  std::string_view status = platform::trim_space((*lines)[0]);
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ') return std::nullopt;
  auto code = decimal(status.substr(9, 3));
  if (!code || *code < 100 || (status.size() > 12 && status[12] != ' ')) return std::nullopt;
  ResponseHead out;
  out.status = static_cast<int>(*code);
  for (std::size_t i = 1; i < lines->size(); ++i) {
    std::string_view line = (*lines)[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = platform::trim_space(line.substr(0, colon)), value = platform::trim_space(line.substr(colon + 1));
    if (equals_ascii_nocase(name, "content-length")) {
      auto n = decimal(value);
      if (!n || (out.content_length && *out.content_length != *n)) return std::nullopt;
      out.content_length = n;
    } else if (equals_ascii_nocase(name, "transfer-encoding")) {
      if (equals_ascii_nocase(value, "chunked")) out.chunked = true;
      else if (!equals_ascii_nocase(value, "identity")) return std::nullopt;
    }
  }
  return out;
}

ChunkedDecoder::State ChunkedDecoder::feed(std::string_view bytes) {
  constexpr std::size_t max_line = 1024;
  std::size_t i = 0;
  while (state_ == State::more && i < bytes.size()) {
    if (step_ == Step::data) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
      body_.append(bytes.substr(i, n));
      i += n;
      left_ -= n;
      if (left_ == 0) step_ = Step::data_end;
      continue;
    }
    char c = bytes[i++];
    if (c != '\n') {
      if (line_.size() >= max_line) return state_ = State::bad;
      line_ += c;
      continue;
    }
    std::string_view line = platform::trim_space(line_);
    if (step_ == Step::size_line) {
      std::string_view digits = line.substr(0, line.find(';'));
      digits = platform::trim_space(digits);
      if (digits.empty() || digits.size() > 15) return state_ = State::bad;
      std::uint64_t size = 0;
      for (char d : digits) {
        int v = (d >= '0' && d <= '9') ? d - '0' : (d >= 'a' && d <= 'f') ? d - 'a' + 10 : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : -1;
        if (v < 0) return state_ = State::bad;
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      if (size > max_body_ - body_.size()) return state_ = State::too_large;
      left_ = size;
      step_ = size == 0 ? Step::trailer : Step::data;
    } else if (step_ == Step::data_end) {
      if (!line.empty()) return state_ = State::bad;
      step_ = Step::size_line;
    } else if (line.empty()) {  // the trailer ends with an empty line
      state_ = State::done;
    }
    line_.clear();
  }
  return state_;
}

}  // namespace cast
