#include "cast/cast_commands.h"

#include <nlohmann/json.hpp>

#include "cast/cast_state.h"
#include "cast/media_server.h"
#include "cast/token.h"
#include "cast/upnp_text.h"
#include "commands/arguments.h"
#include "commands/file_reading.h"
#include "platform/ipv4.h"
#include "platform/tcp_socket.h"
#include "platform/threads.h"
#include "platform/udp_socket.h"

namespace cast {

namespace {

// The path argument of cast_start: the very bytes the page was given for the file.
std::optional<std::string> path_argument(const fw::Call& call) { return vorn::opt_path(call, "path"); }

std::vector<std::int64_t> id_list(const fw::Call& call, const fw::Json& v, std::string_view key) {
  std::vector<std::int64_t> out;
  vorn::check_argument(call, key, vorn::mismatch_array(v));
  for (const auto& e : v) {
    vorn::check_argument(call, key, vorn::mismatch_i64(e));
    out.push_back(e.get<std::int64_t>());
  }
  return out;
}

std::vector<std::int64_t> opt_id_list(const fw::Call& call, std::string_view key) {
  const fw::Json* v = vorn::opt_json(call, key);
  if (!v) return {};
  return id_list(call, *v, key);
}

std::vector<Subtitle> subtitle_list(const fw::Call& call, const fw::Json& v, std::string_view key) {
  std::vector<Subtitle> out;
  vorn::check_argument(call, key, vorn::mismatch_array(v));
  for (const auto& e : v) {
    vorn::check_argument(call, key, e.is_object() ? std::string() : vorn::mismatch_type(e, "struct Subtitle"));
    Subtitle s;
    for (const char* field : {"id", "name", "file"})
      if (!e.contains(field)) vorn::check_argument(call, key, std::string("missing field `") + field + "`");
    vorn::check_argument(call, key, vorn::mismatch_i64(e["id"]));
    vorn::check_argument(call, key, vorn::mismatch_text(e["name"]));
    vorn::check_argument(call, key, vorn::mismatch_text(e["file"]));
    s.id = e["id"].get<std::int64_t>();
    s.name = e["name"].get<std::string>();
    s.file = e["file"].get<std::string>();
    if (e.contains("language") && !e["language"].is_null()) {
      vorn::check_argument(call, key, vorn::mismatch_text(e["language"]));
      s.language = e["language"].get<std::string>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool post(SessionSlot& slot, CastCommand command, std::string* error) {
  std::lock_guard lock(slot.mu);
  if (!slot.session) {
    *error = no_session_text;
    return false;
  }
  if (!slot.session->commands->post(std::move(command))) {
    *error = closed_channel_text;
    return false;
  }
  return true;
}

fw::Reply post_reply(SessionSlot& slot, CastCommand command) {
  std::string error;
  if (!post(slot, std::move(command), &error)) return fw::Reply::fail(error);
  return fw::Reply::null();
}

}  // namespace

std::optional<std::uint32_t> CastFacilities::default_local_address(std::uint32_t device) {
  return platform::local_address_towards(device, nullptr);
}

std::variant<vorn::AllowedFile, std::string> castable_file(vorn::Allowed& allowed, const std::string& path,
                                                           const vorn::FileHooks& hooks) {
  // The very file that was decided on is what the devices are served, not what the name means later.
  platform::SysError canonical_error;
  auto opened = vorn::open_allowed(allowed, path, hooks, &canonical_error);
  if (std::holds_alternative<vorn::AllowedFile>(opened)) return opened;
  if (canonical_error.code != 0) return canonical_error.text();
  return std::string(not_opened_in_vorn_text);
}

void stop_cast(SessionSlot& slot, bool keep) {
  std::optional<CastSession> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::move(slot.session);
    slot.session.reset();
  }
  if (!old) return;
  // Posted before the flag is set, so the session obeys the command rather than the flag alone.
  if (keep) old->commands->post(cmd::StopKeep{});
  else old->commands->post(cmd::Stop{});
  old->stop->set();
}

std::string status_json(const Status& s) {
  nlohmann::ordered_json j = {{"device", s.device}, {"name", s.name},         {"state", s.state},
                              {"time", s.time},     {"duration", s.duration}, {"volume", s.volume},
                              {"muted", s.muted},   {"error", s.error}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fw::Reply cmd_cast_start(fw::Call& call, CastState& state, vorn::Allowed& allowed) {
  std::string device_id = vorn::arg_text(call, "device");
  std::optional<std::string> path = path_argument(call);
  CastRequest request;
  request.kind = vorn::arg_text(call, "kind");
  request.title = vorn::arg_text(call, "title");
  request.at = vorn::arg_f64(call, "at");
  request.entry = vorn::opt_text(call, "entry");
  request.duration = vorn::opt_f64(call, "duration").value_or(0);
  if (const fw::Json* subtitles = vorn::opt_json(call, "subtitles"))
    request.subtitles = subtitle_list(call, *subtitles, "subtitles");
  request.active = opt_id_list(call, "active");

  std::shared_ptr<const platform::OpenedPath> opened;
  if (!request.entry && path) {
    auto file = castable_file(allowed, *path);
    if (auto* error = std::get_if<std::string>(&file)) return fw::Reply::fail(*error);
    auto& allowed_file = std::get<vorn::AllowedFile>(file);
    request.file = allowed_file.canonical;
    opened = std::make_shared<const platform::OpenedPath>(std::move(allowed_file.file));
  }

  stop_cast(state.session, true);

  auto device = find_device(state.devices, device_id);
  if (!device) return fw::Reply::fail(device_gone_text);
  if (!is_local_address(device->host)) return fw::Reply::fail(not_local_text);

  std::shared_ptr<LiveStore> live = state.live.current();

  auto media = std::make_shared<ServedMedia>();
  std::string served_name;
  if (!request.entry) {
    if (!request.file) return fw::Reply::fail(nothing_to_cast_text);
    served_name = media_name(*request.file);
  } else {
    if (!live) return fw::Reply::fail(nothing_made_text);
    served_name = *request.entry;
  }

  media->kind = request.kind;
  media->file = request.file;
  media->opened = opened;
  if (request.file) media->file_name = media_name(*request.file);
  media->live = live;
  try {
    media->token = random_token();
  } catch (const std::exception&) {
    return fw::Reply::fail(cannot_offer_text);
  }
  auto stop = std::make_shared<StopFlag>();

  auto device_ip = platform::parse_ipv4(device->host);
  if (device_ip) media->device = *device_ip;
  std::optional<std::uint32_t> local = device_ip ? state.facilities.local_address(*device_ip) : std::nullopt;
  std::optional<platform::TcpListener> listener = local ? platform::TcpListener::bind(*local, nullptr) : std::nullopt;
  if (!listener) return fw::Reply::fail(cannot_offer_text);
  std::string base = "http://" + platform::ipv4_text(*local) + ":" + std::to_string(listener->port()) + "/" +
                     media->token + "/";
  try {
    start_media_server(std::move(*listener), media, stop);
  } catch (const std::exception&) {
    return fw::Reply::fail(cannot_offer_text);
  }

  SessionInput input;
  input.commands = std::make_shared<CommandChannel>();
  input.device = *device;
  input.base_address = base;
  input.media_address = base + served_name;
  input.request = std::move(request);
  input.status = std::make_shared<SharedStatus>();
  input.status->status.device = device->id;
  input.status->status.name = device->name;
  input.stop = stop;
  {
    std::lock_guard lock(state.session.mu);
    state.session.session = CastSession{input.commands, input.status, input.stop};
  }

  auto& start = device->kind == "cast" ? state.facilities.google_cast : state.facilities.dlna;
  try {
    platform::spawn_detached("cast-session", [start, input]() mutable { start(std::move(input)); });
  } catch (const std::exception& e) {
    end_session(input, std::string(e.what()));
  }
  return fw::Reply::null();
}

fw::Reply cmd_cast_control(fw::Call& call, CastState& state) {
  std::string action = vorn::arg_text(call, "action");
  double value = vorn::arg_f64(call, "value");
  {
    std::lock_guard lock(state.session.mu);
    if (!state.session.session) return fw::Reply::fail(no_session_text);
  }
  CastCommand command;
  if (action == "play") command = cmd::Play{};
  else if (action == "pause") command = cmd::Pause{};
  else if (action == "seek") command = cmd::Seek{value};
  else if (action == "volume") command = cmd::Volume{value};
  else if (action == "mute") command = cmd::Mute{value != 0};
  else if (action == "stop") command = cmd::Stop{};
  else return fw::Reply::fail(unknown_action_text);
  return post_reply(state.session, std::move(command));
}

fw::Reply cmd_cast_tracks(fw::Call& call, CastState& state) {
  std::vector<std::int64_t> active = id_list(call, vorn::arg_json(call, "active"), "active");
  return post_reply(state.session, cmd::Tracks{std::move(active)});
}

fw::Reply cmd_cast_subtitles(fw::Call& call, CastState& state) {
  std::vector<Subtitle> list = subtitle_list(call, vorn::arg_json(call, "subtitles"), "subtitles");
  std::vector<std::int64_t> active = id_list(call, vorn::arg_json(call, "active"), "active");
  return post_reply(state.session, cmd::Subtitles{std::move(list), std::move(active)});
}

fw::Reply cmd_cast_status(fw::Call&, CastState& state) {
  std::lock_guard lock(state.session.mu);
  if (!state.session.session) return fw::Reply::null();
  return fw::Reply::json_text(status_json(state.session.session->status->copy()));
}

fw::Reply cmd_cast_stop(fw::Call& call, CastState& state) {
  stop_cast(state.session, vorn::arg_bool(call, "keep"));
  return fw::Reply::null();
}

}  // namespace cast
