#pragma once
// What a cast's session thread is given and what it keeps up to date. One cast runs at a time;
// the commands post to its thread and read its Status, and never talk to the device themselves.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cast {

// One cast target, as discovery found it. The first seven members are what the page sees.
struct Device {
  std::string id, name, kind, model, host;
  std::uint16_t port = 0;
  bool audio_only = false;
  std::string av_transport_control;      // DLNA only
  std::string rendering_control;         // DLNA only; may be empty
};

struct Subtitle {
  std::int64_t id = 0;
  std::string name, language, file;
};

// Kept by the session thread, copied out by cast_status.
struct Status {
  std::string device, name;
  std::string state = "connecting";
  double time = 0, duration = 0, volume = -1;
  bool muted = false;
  std::string error;
};

// Numbers a device reports, brought into the ranges Status promises the page: times finite
// and not negative, levels 0 to 1. Nothing for a value that cannot be taken (not finite).
inline std::optional<double> device_seconds(double reported) {
  if (!std::isfinite(reported)) return std::nullopt;
  return std::max(reported, 0.0);
}
// Takes a position and a length a device reported into `s`: a length of 0 or less tells
// nothing (a known one stays), and the position is kept within 0 and the length when one is
// known, the device's or else `started_length`, the length the cast was started with (0: none).
inline void take_position(Status& s, std::optional<double> time, std::optional<double> length,
                          double started_length) {
  if (length && *length > 0) s.duration = *length;
  if (time) s.time = *time;
  double known = s.duration > 0 ? s.duration : started_length;
  if (std::isfinite(known) && known > 0) s.time = std::min(s.time, known);
}
inline std::optional<double> device_level(double reported) {
  if (!std::isfinite(reported)) return std::nullopt;
  return std::clamp(reported, 0.0, 1.0);
}

struct SharedStatus {
  std::mutex mu;
  Status status;
  Status copy() { std::lock_guard lock(mu); return status; }
  template <typename F> void update(F&& f) { std::lock_guard lock(mu); f(status); }
};

// Set once; ends the media server's accept loop, every wait on live pieces and the session.
struct StopFlag {
  std::mutex mu;
  bool stopped = false;
  void set() { std::lock_guard lock(mu); stopped = true; }
  bool is_set() { std::lock_guard lock(mu); return stopped; }
};

namespace cmd {
struct Play {};
struct Pause {};
struct Seek { double seconds; };
struct Volume { double level; };
struct Mute { bool on; };
struct Tracks { std::vector<std::int64_t> active; };
struct Subtitles { std::vector<Subtitle> list; std::vector<std::int64_t> active; };
struct Stop {};
struct StopKeep {};
}  // namespace cmd
using CastCommand = std::variant<cmd::Play, cmd::Pause, cmd::Seek, cmd::Volume, cmd::Mute, cmd::Tracks,
                                 cmd::Subtitles, cmd::Stop, cmd::StopKeep>;

// An unbounded queue from the commands to the session thread. Posting fails once the thread
// has gone ("sending on a closed channel").
class CommandChannel {
 public:
  bool post(CastCommand c) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(c));
    return true;
  }
  // The session thread's side: every waiting command, in order, without waiting.
  std::deque<CastCommand> take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }
  void close() { std::lock_guard lock(mu_); closed_ = true; }

 private:
  std::mutex mu_;
  std::deque<CastCommand> items_;
  bool closed_ = false;
};

struct CastRequest {
  std::string kind, title;
  std::vector<Subtitle> subtitles;
  std::vector<std::int64_t> active;
  std::optional<std::string> file;   // canonical path; none for a live cast
  std::optional<std::string> entry;  // the live entry's name
  double at = 0, duration = 0;
};

// Everything a session thread (DLNA or Google Cast) is started with.
struct SessionInput {
  std::shared_ptr<CommandChannel> commands;
  Device device;
  std::string base_address;   // "http://{ip}:{port}/{token}/"
  std::string media_address;  // base address + the served name
  CastRequest request;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<StopFlag> stop;
};

// The end rule both session threads follow: an error fails the cast, otherwise it goes idle
// unless it already ended; then the media server is stopped.
inline void end_session(SessionInput& in, const std::optional<std::string>& error) {
  in.status->update([&](Status& s) {
    if (error) { s.state = "failed"; s.error = *error; }
    else if (s.state != "ended") s.state = "idle";
  });
  in.commands->close();
  in.stop->set();
}

// The two session threads' bodies; each runs until its cast ends and applies end_session.
void run_dlna_session(SessionInput in);
void run_google_cast_session(SessionInput in);

}  // namespace cast
