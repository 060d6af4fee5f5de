// Everything a Cast device can send: the frame reader and the payload's JSON on their own, then
// the session reading the same bytes as the device's whole side of a cast. A frame takes exactly
// the bytes its length names, no more than the cap; a message read writes out and reads back the
// same; a payload read keeps to the depth and count caps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cast/cast_frames.h"
#include "cast/google_cast.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// How deep containers nest in a JSON value, and how many values it holds, containers too.
int depth(const nlohmann::json& j) {
  int deepest = 0;
  if (j.is_structured())
    for (const auto& v : j) deepest = std::max(deepest, depth(v));
  return j.is_structured() ? deepest + 1 : 0;
}
std::size_t values(const nlohmann::json& j) {
  std::size_t n = 1;
  if (j.is_structured())
    for (const auto& v : j) n += values(v);
  return n;
}

void payload(const std::string& text) {
  nlohmann::json j = cast::parse_payload(text);
  if (j.is_null()) return;
  check(depth(j) <= cast::max_json_depth && values(j) <= cast::max_json_values);
}

void read_frames(std::string_view input, std::size_t piece) {
  cast::FrameReader reader;
  cast::CastMessage m;
  std::string waiting;  // what the reader holds, as the test counts it
  for (std::size_t i = 0; i < input.size(); i += piece) {
    reader.add(input.substr(i, piece));
    waiting += input.substr(i, piece);
    for (;;) {
      check(reader.buffered() == waiting.size());
      std::size_t declared = 0;
      for (std::size_t b = 0; b < 4 && b < waiting.size(); ++b) declared = declared << 8 | static_cast<std::uint8_t>(waiting[b]);
      auto next = reader.next(m);
      if (next == cast::FrameReader::Next::incomplete) {
        check(waiting.size() < 4 || (declared <= cast::max_frame_bytes && waiting.size() - 4 < declared));
        check(reader.buffered() == waiting.size());
        break;
      }
      if (next == cast::FrameReader::Next::unreadable) {
        check(waiting.size() >= 4);
        return;
      }
      check(waiting.size() >= 4 && declared <= cast::max_frame_bytes && waiting.size() - 4 >= declared);
      waiting.erase(0, 4 + declared);
      check(reader.buffered() == waiting.size());
      payload(m.payload);
      // Written out as a frame and read back, the message is the same.
      m.destination.clear();
      std::string frame = cast::encode_frame(m);
      if (frame.size() - 4 > cast::max_frame_bytes) continue;  // grown by replaced bytes
      cast::FrameReader again;
      again.add(frame);
      cast::CastMessage back;
      check(again.next(back) == cast::FrameReader::Next::message && again.buffered() == 0);
      check(back.source == m.source && back.name_space == m.name_space && back.payload == m.payload);
    }
  }
}

void run_session(std::string_view input, std::size_t piece) {
  cast::SessionInput in;
  in.commands = std::make_shared<cast::CommandChannel>();
  in.status = std::make_shared<cast::SharedStatus>();
  in.stop = std::make_shared<cast::StopFlag>();
  in.base_address = "http://10.0.0.1:4000/t/";
  in.media_address = in.base_address + "film.mp4";
  in.request.kind = "application/x-mpegurl";
  in.request.subtitles = {{1, "A", "", "sub0.vtt"}};
  // Commands that need a media session, so that adopting one leads somewhere.
  in.commands->post(cast::cmd::Subtitles{{{2, "B", "de", "sub1.vtt"}}, {2}});

  std::size_t at = 0;
  double seconds = 0;
  bool asked = false;
  cast::CastIo io;
  io.send = [&](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  io.receive = [&](char* buffer, std::size_t size) {
    platform::Received r;
    seconds += 0.3;
    if (at >= input.size()) {
      r.kind = platform::Received::closed;
      return r;
    }
    r.kind = platform::Received::data;
    r.count = std::min({size, piece, input.size() - at});
    input.copy(buffer, r.count, at);
    at += r.count;
    if (!asked && at > input.size() / 2) {
      asked = true;
      in.commands->post(cast::cmd::Play{});
      in.commands->post(cast::cmd::Subtitles{{}, {}});
      in.commands->post(cast::cmd::Seek{1});
    }
    return r;
  };
  io.now = [&] {
    return cast::Clock::time_point(std::chrono::duration_cast<cast::Clock::duration>(std::chrono::duration<double>(seconds)));
  };
  (void)cast::run_cast_channel(in, io);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_frames(input, piece);
  run_session(input, piece);
  return 0;
}
