#include "cast/http_client.h"

#include <algorithm>
#include <optional>

#include "cast/http_head.h"
#include "cast/upnp_text.h"
#include "platform/ipv4.h"
#include "platform/tcp_client.h"
#include "platform/tcp_socket.h"

namespace cast {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

static std::optional<std::string> chunk_error(ChunkedDecoder::State s) {
  if (s == ChunkedDecoder::State::bad) return device_garbled_text;
  if (s == ChunkedDecoder::State::too_large) return device_too_large_text;
  return std::nullopt;
}

std::variant<HttpAnswer, std::string> http_exchange(const HttpRequest& request) {
  const Clock::time_point deadline = Clock::now() + request.limit;
  auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };

  auto hp = host_and_port(request.url);
  std::optional<std::uint32_t> ip = hp ? platform::parse_ipv4(hp->host) : std::nullopt;
  if (!ip) return std::string(device_unreachable_text) + "bad address";
  std::string_view rest = std::string_view(request.url).substr(7);
  auto slash = rest.find('/');
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  auto connect_left = left();
  if (request.connect_limit.count() > 0) connect_left = std::min(connect_left, request.connect_limit);
  platform::TcpConnect connected = platform::connect_tcp(hp->host, hp->port, connect_left);
  if (connected.fd.get() < 0) {
    if (Clock::now() >= deadline) return std::string(device_timed_out_text);
    return device_unreachable_text + connected.error;
  }
  std::optional<platform::TcpStream> stream(platform::TcpStream(std::move(connected.fd)));

  std::string out = request.method + " " + path + " HTTP/1.1\r\nHost: " + hp->host + ":" +
                    std::to_string(hp->port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  if (request.method != "GET" || !request.body.empty())
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "\r\n";
  out += request.body;
  if (!stream->write_all(out.data(), out.size(), left()))
    return Clock::now() >= deadline ? std::string(device_timed_out_text) : std::string(device_closed_text);

  std::string got;
  std::optional<ResponseHead> head;
  std::size_t body_start = 0;
  std::optional<ChunkedDecoder> chunked;
  char buffer[16 * 1024];
  for (;;) {
    if (left().count() <= 0) return std::string(device_timed_out_text);
    platform::ReadOutcome r = stream->read_some(buffer, sizeof buffer, left());
    if (r.status == platform::ReadStatus::timed_out) return std::string(device_timed_out_text);
    if (r.status == platform::ReadStatus::failed) return device_unreachable_text + r.error.text();
    bool closed = r.status == platform::ReadStatus::closed;
    std::string_view fresh(buffer, r.count);

    if (!head) {
      got.append(fresh);
      auto end = head_end(got);
      if (!end) {
        if (got.size() > max_head_bytes) return std::string(device_garbled_text);
        if (closed) return std::string(device_closed_text);
        continue;
      }
      head = parse_response_head(std::string_view(got).substr(0, *end));
      if (!head) return std::string(device_garbled_text);
      if (head->content_length && *head->content_length > request.max_body) return std::string(device_too_large_text);
      body_start = *end;
      fresh = std::string_view(got).substr(body_start);
      if (head->chunked) chunked.emplace(request.max_body);
      std::string first(fresh);
      got.resize(body_start);
      got.clear();
      if (chunked) {
        if (auto bad = chunk_error(chunked->feed(first))) return *bad;
      } else {
        got = std::move(first);
      }
    } else if (chunked) {
      if (auto bad = chunk_error(chunked->feed(fresh))) return *bad;
    } else {
      got.append(fresh);
    }

    if (chunked) {
      // A chunked body is whole at its last chunk; a connection that closes before is cut short.
      if (chunked->feed({}) == ChunkedDecoder::State::done) return HttpAnswer{head->status, chunked->body()};
      if (closed) return std::string(device_closed_text);
      continue;
    }
    if (got.size() > request.max_body) return std::string(device_too_large_text);
    if (head->content_length && got.size() >= *head->content_length) {
      got.resize(static_cast<std::size_t>(*head->content_length));
      return HttpAnswer{head->status, std::move(got)};
    }
    if (closed) {
      if (head->content_length) return std::string(device_closed_text);
      return HttpAnswer{head->status, std::move(got)};
    }
  }
}

}  // namespace cast
