#include "cast/google_cast.h"

#include <algorithm>
#include <charconv>
#include <variant>
#include <vector>

#include "cast/cast_frames.h"
#include "cast/cast_log.h"
#include "cast/cast_messages.h"
#include "platform/env.h"
#include "platform/tcp_client.h"

namespace cast {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// How the session ends: with an error text, or without one.
struct End {
  std::optional<std::string> error;
};
using Step = std::optional<End>;  // none: go on

std::string one_decimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

class Channel {
 public:
  Channel(SessionInput& in, const CastIo& io) : in_(in), io_(io), chunk_(read_chunk) {
    media_.started_length = in.request.duration;
  }

  std::optional<std::string> run() {
    Step end = start();
    while (!end) end = pass();
    return end->error;
  }

 private:
  SessionInput& in_;
  const CastIo& io_;
  FrameReader reader_;
  std::vector<char> chunk_;
  std::optional<std::string> transport_;
  MediaSession media_;
  std::int64_t request_id_ = 10;
  bool load_sent_ = false;
  Clock::time_point launched_, last_ping_, last_status_, last_heard_;

  std::int64_t next_id() { return ++request_id_; }
  bool has_media_session() const { return transport_ && media_.adopted; }

  std::optional<std::string> send(const std::string& to, const char* name_space, const ordered_json& payload) {
    std::string text = payload.dump();
    if (io_.log && std::string_view(name_space) != ns_heartbeat)
      io_.log("to " + to + " " + name_space + ": " + text);
    return io_.send(encode_frame({sender_id, to, name_space, text}));
  }

  Step sent(std::optional<std::string> error) {
    if (error) return End{std::move(error)};
    return std::nullopt;
  }

  Step start() {
    if (auto e = send(receiver_id, ns_connection, {{"type", "CONNECT"}})) return End{e};
    if (auto e = send(receiver_id, ns_receiver, {{"type", "LAUNCH"}, {"appId", media_app_id}, {"requestId", 1}}))
      return End{e};
    launched_ = last_ping_ = last_status_ = last_heard_ = io_.now();
    in_.status->update([](Status& s) { s.state = "loading"; });
    return std::nullopt;
  }

  Step pass() {
    auto now = io_.now();
    if (now - last_ping_ > ping_every) {
      last_ping_ = now;
      if (auto e = send(receiver_id, ns_heartbeat, {{"type", "PING"}})) return End{e};
    }
    if (!transport_ && now - launched_ > app_start_limit) return End{no_media_player_text};
    // Until the media player has started, the start limit alone decides; a device that goes
    // quiet after that is given up.
    if (transport_ && now - last_heard_ > silence_limit) return End{stopped_answering_text};

    if (Step end = serve_waiting_commands()) return end;
    if (in_.stop->is_set()) return End{};

    if (load_sent_ && io_.now() - last_status_ > status_every) {
      last_status_ = io_.now();
      if (auto e = send(*transport_, ns_media, {{"type", "GET_STATUS"}, {"requestId", next_id()}})) return End{e};
    }

    std::optional<CastMessage> message;
    if (Step end = read_one(message)) return end;
    if (message) return handle(*message);
    return std::nullopt;
  }

  // ---- commands ----------------------------------------------------------------------------

  Step serve_waiting_commands() {
    for (CastCommand& command : in_.commands->take_all())
      if (Step end = std::visit([&](auto& c) { return serve(c); }, command)) return end;
    return std::nullopt;
  }

  Step set_volume(ordered_json volume) {
    return sent(send(receiver_id, ns_receiver, {{"type", "SET_VOLUME"}, {"volume", std::move(volume)}, {"requestId", next_id()}}));
  }
  Step serve(cmd::Volume& c) { return set_volume({{"level", std::clamp(c.level, 0.0, 1.0)}}); }
  Step serve(cmd::Mute& c) { return set_volume({{"muted", c.on}}); }

  Step media_command(const char* type, ordered_json extra = ordered_json::object()) {
    if (!has_media_session()) return std::nullopt;  // dropped
    ordered_json payload = {{"type", type}, {"mediaSessionId", *media_.adopted}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    payload["requestId"] = next_id();
    return sent(send(*transport_, ns_media, payload));
  }
  Step serve(cmd::Play&) { return media_command("PLAY"); }
  Step serve(cmd::Pause&) { return media_command("PAUSE"); }
  Step serve(cmd::Seek& c) { return media_command("SEEK", {{"currentTime", c.seconds}}); }
  Step serve(cmd::Tracks& c) { return media_command("EDIT_TRACKS_INFO", {{"activeTrackIds", c.active}}); }

  Step serve(cmd::StopKeep&) { return End{}; }
  Step serve(cmd::Stop&) {
    if (!has_media_session()) return End{};
    (void)send(*transport_, ns_media, {{"type", "STOP"}, {"mediaSessionId", *media_.adopted}, {"requestId", next_id()}});
    (void)send(receiver_id, ns_receiver, {{"type", "STOP"}, {"requestId", next_id()}});
    if (io_.log) {
      // What the device says as it stops goes into the log.
      auto until = io_.now() + stop_log_window;
      while (io_.now() < until) {
        std::optional<CastMessage> message;
        if (read_one(message)) break;
      }
    }
    return End{};
  }

  Step serve(cmd::Subtitles& c) {
    if (!has_media_session()) {
      if (!load_sent_) {
        in_.request.subtitles = std::move(c.list);
        in_.request.active = std::move(c.active);
      }
      return std::nullopt;
    }
    Status now = in_.status->copy();
    in_.request.subtitles = std::move(c.list);
    in_.request.active = std::move(c.active);
    in_.request.at = now.time;
    std::int64_t id = next_id();
    auto load = load_request(in_.request, in_.media_address, in_.base_address, id, now.state != "paused");
    if (auto e = send(*transport_, ns_media, load)) return End{e};
    if (io_.log)
      io_.log("loaded again at " + one_decimal(now.time) + " s with " + std::to_string(in_.request.subtitles.size()) +
              " subtitle tracks");
    media_.adopted.reset();
    media_.load_request = id;
    media_.reload_pending = true;
    return std::nullopt;
  }

  // ---- reading ----------------------------------------------------------------------------

  // One whole message when one is buffered or arrives within one receive.
  Step read_one(std::optional<CastMessage>& out) {
    CastMessage m;
    auto next = reader_.next(m);
    if (next == FrameReader::Next::incomplete) {
      platform::Received r = io_.receive(chunk_.data(), chunk_.size());
      switch (r.kind) {
        case platform::Received::nothing: return std::nullopt;
        case platform::Received::closed: return End{closed_text};
        case platform::Received::failed: return End{r.error};
        case platform::Received::data: break;
      }
      reader_.add(std::string_view(chunk_.data(), r.count));
      next = reader_.next(m);
    }
    if (next == FrameReader::Next::unreadable) return End{unreadable_text};
    if (next == FrameReader::Next::incomplete) return std::nullopt;
    last_heard_ = io_.now();
    if (io_.log && m.name_space != ns_heartbeat)
      io_.log("from " + m.source + " " + m.name_space + ": " + m.payload);
    out = std::move(m);
    return std::nullopt;
  }

  Step handle(const CastMessage& m) {
    json payload = parse_payload(m.payload);
    if (!payload.is_object()) return std::nullopt;
    auto type_value = payload.find("type");
    if (type_value == payload.end() || !type_value->is_string()) return std::nullopt;
    const std::string type = *type_value;
    const std::string& ns = m.name_space;

    if (ns == ns_heartbeat && type == "PING") return sent(send(m.source, ns_heartbeat, {{"type", "PONG"}}));
    if (ns == ns_receiver && type == "RECEIVER_STATUS") return receiver_status(payload);
    if (ns == ns_media && type == "MEDIA_STATUS") {
      StatusOutcome outcome = StatusOutcome::go_on;
      in_.status->update([&](Status& s) { outcome = apply_media_status(payload, media_, s); });
      if (outcome == StatusOutcome::ended) return End{};
      if (outcome == StatusOutcome::failed) return End{could_not_play_text};
      return std::nullopt;
    }
    if (ns == ns_media && (type == "LOAD_FAILED" || type == "LOAD_CANCELLED" || type == "INVALID_REQUEST"))
      return End{could_not_play_text};
    if (ns == ns_connection && type == "CLOSE" && transport_ && m.source == *transport_) {
      in_.status->update([](Status& s) { s.state = "ended"; });
      return End{};
    }
    return std::nullopt;
  }

  Step receiver_status(const json& payload) {
    in_.status->update([&](Status& s) { apply_receiver_volume(payload, s); });
    const json* app = media_app_entry(payload);
    if (!app) {
      // The media player was closed on the device (another sender, or its remote).
      if (transport_ && io_.now() - launched_ > app_gone_grace) {
        in_.status->update([](Status& s) { s.state = "ended"; });
        return End{};
      }
      return std::nullopt;
    }
    if (transport_) return std::nullopt;
    auto id = app->find("transportId");
    if (id == app->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    std::string transport = *id;
    if (auto e = send(transport, ns_connection, {{"type", "CONNECT"}})) return End{e};
    std::int64_t load_id = next_id();
    auto load = load_request(in_.request, in_.media_address, in_.base_address, load_id, true);
    if (auto e = send(transport, ns_media, load)) return End{e};
    media_.load_request = load_id;
    load_sent_ = true;
    transport_ = std::move(transport);
    return std::nullopt;
  }
};

// Reaches the device and runs the channel; the error that ended the session, if any.
std::optional<std::string> connect_and_run(SessionInput& in) {
  const std::string& host = in.device.host;
  if (!platform::is_ipv4_address(host)) return bad_address_text;
  // The connection and the handshake together end by one deadline, however the device paces
  // its bytes, and at once when the cast is stopped.
  const auto deadline = Clock::now() + reach_limit;
  auto stopped = [&in] { return in.stop->is_set(); };
  auto tcp = platform::connect_tcp(host, in.device.port, connect_limit, stopped);
  if (stopped()) return std::nullopt;
  if (tcp.fd.get() < 0) return could_not_reach_text + tcp.error;
  if (auto e = platform::set_receive_timeout(tcp.fd.get(), handshake_limit)) return e;
  // A device that stops reading must not hold a send (and the session) for ever.
  if (auto e = platform::set_send_timeout(tcp.fd.get(), send_limit)) return e;
  auto tls = platform::TlsClient::handshake_unverified(std::move(tcp.fd), deadline, stopped);
  if (stopped()) return std::nullopt;
  if (!tls.client) return could_not_reach_text + tls.error;
  if (auto e = platform::set_receive_timeout(tls.client->fd(), read_wait)) return e;

  platform::TlsClient& link = *tls.client;
  CastIo io;
  io.send = [&](std::string_view bytes) { return link.send_all(bytes); };
  io.receive = [&](char* buffer, std::size_t size) { return link.receive(buffer, size); };
  io.now = [] { return Clock::now(); };
  // Only with the log on does Stop wait to log what the device says after it.
  if (platform::env_is_set("VORN_CAST_LOG")) io.log = [](const std::string& message) { cast_log(message); };
  return run_cast_channel(in, io);
}

}  // namespace

std::optional<std::string> run_cast_channel(SessionInput& in, const CastIo& io) { return Channel(in, io).run(); }

void run_google_cast_session(SessionInput in) {
  auto error = connect_and_run(in);
  end_session(in, error);
}

}  // namespace cast
