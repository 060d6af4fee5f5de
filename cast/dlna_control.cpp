#include "cast/dlna_control.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "cast/upnp_text.h"
#include "commands/text.h"
#include "platform/ascii.h"

namespace cast {

namespace {

constexpr std::string_view soap_envelope_ns = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view soap_encoding_ns = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::string_view dublin_core_ns = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view samsung_caption_ns = "http://www.sec.co.kr/";
constexpr std::string_view dlna_flags = ";DLNA.ORG_FLAGS=01700000000000000000000000000000";

std::string two_digits(long long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

DlnaIo real_dlna_io() {
  DlnaIo io;
  io.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  io.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  return io;
}

std::string upnp_time(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  auto whole = static_cast<long long>(std::min(seconds, 1e15));
  return std::to_string(whole / 3600) + ":" + two_digits(whole / 60 % 60) + ":" + two_digits(whole % 60);
}

double parse_upnp_time(std::string_view text) {
  double total = 0;
  while (true) {
    auto colon = text.find(':');
    std::string part(platform::trim_space(text.substr(0, colon)));
    double value = 0;
    // A decimal number with an optional fraction; anything else counts as 0.
    bool digits = !part.empty(), dot = false;
    for (char c : part) {
      if (c == '.' && !dot) dot = true;
      else if (c < '0' || c > '9') digits = false;
    }
    if (digits && part != ".") value = std::strtod(part.c_str(), nullptr);
    total = total * 60 + value;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return total;
}

std::string didl_lite(const CastRequest& r, const std::string& media_address, const std::string& base_address) {
  const bool live = r.entry.has_value();
  std::string klass = r.kind.starts_with("audio/") ? "object.item.audioItem.musicTrack" : "object.item.videoItem";
  std::string op = live ? "DLNA.ORG_OP=00;DLNA.ORG_CI=1" : "DLNA.ORG_OP=01;DLNA.ORG_CI=0";
  std::string out = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"";
  out += dublin_core_ns;
  out += "\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:sec=\"";
  out += samsung_caption_ns;
  out += "\"><item id=\"0\" parentID=\"-1\" restricted=\"1\">";
  out += "<dc:title>" + xml_escape(r.title) + "</dc:title>";
  out += "<upnp:class>" + klass + "</upnp:class>";
  // The media type comes from the page: escaped, so that it cannot end the attribute.
  out += "<res protocolInfo=\"http-get:*:" + xml_escape(r.kind) + ":" + op + std::string(dlna_flags) + "\">" +
         xml_escape(media_address) + "</res>";
  if (!r.subtitles.empty()) {
    std::string subtitles = xml_escape(base_address + "subtitles.srt");
    out += "<sec:CaptionInfoEx sec:type=\"srt\">" + subtitles + "</sec:CaptionInfoEx>";
    out += "<res protocolInfo=\"http-get:*:text/srt:*\">" + subtitles + "</res>";
  }
  out += "</item></DIDL-Lite>";
  return out;
}

std::string soap_envelope(std::string_view service, std::string_view action, std::string_view arguments) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"";
  out += soap_envelope_ns;
  out += "\" s:encodingStyle=\"";
  out += soap_encoding_ns;
  out += "\"><s:Body><u:" + std::string(action) + " xmlns:u=\"urn:schemas-upnp-org:service:" + std::string(service) +
         ":1\">" + std::string(arguments) + "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return out;
}

SoapOutcome soap_call(DlnaIo& io, const std::string& control, std::string_view service, std::string_view action,
                      std::string_view arguments) {
  auto hp = host_and_port(control);
  if (!hp || !is_local_address(hp->host)) return {false, not_local_network_text};
  HttpRequest request;
  request.method = "POST";
  request.url = control;
  request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                     {"SOAPAction", "\"urn:schemas-upnp-org:service:" + std::string(service) + ":1#" +
                                        std::string(action) + "\""}};
  request.body = soap_envelope(service, action, arguments);
  request.limit = soap_limit;
  request.max_body = max_soap_answer;
  auto got = io.http(request);
  if (auto* error = std::get_if<std::string>(&got)) return {false, *error};
  auto& answer = std::get<HttpAnswer>(got);
  std::string body = vorn::utf8_lossy(answer.body);
  if (answer.status < 300) return {true, std::move(body)};
  std::string error = refused_text + std::string(action);
  if (auto description = xml_text(body, "errorDescription"); description && !description->empty())
    error += ": " + vorn::utf8_prefix(*description, max_error_description);
  return {false, error};
}

namespace {

SoapOutcome av_transport(DlnaIo& io, const SessionInput& in, std::string_view action, const std::string& extra = {}) {
  return soap_call(io, in.device.av_transport_control, "AVTransport", action, "<InstanceID>0</InstanceID>" + extra);
}

SoapOutcome rendering(DlnaIo& io, const SessionInput& in, std::string_view action, const std::string& arguments) {
  return soap_call(io, in.device.rendering_control, "RenderingControl", action, arguments);
}

std::string seek_target(double seconds) { return "<Unit>REL_TIME</Unit><Target>" + upnp_time(seconds) + "</Target>"; }

}  // namespace

std::optional<std::string> dlna_session(SessionInput& in, DlnaIo& io) {
  const CastRequest& r = in.request;
  av_transport(io, in, "Stop");
  std::string metadata = didl_lite(r, in.media_address, in.base_address);
  auto set = av_transport(io, in, "SetAVTransportURI",
                          "<CurrentURI>" + xml_escape(in.media_address) + "</CurrentURI><CurrentURIMetaData>" +
                              xml_escape(metadata) + "</CurrentURIMetaData>");
  if (!set.ok) return set.text;
  auto play = av_transport(io, in, "Play", "<Speed>1</Speed>");
  if (!play.ok) return play.text;
  in.status->update([](Status& s) { s.state = "loading"; });

  if (!r.entry && r.at > 1) {
    io.sleep(seek_delay_s);
    av_transport(io, in, "Seek", seek_target(r.at));
  }

  const double polling_start = io.now();
  double last_answer = polling_start;  // the last readable transport state
  bool played = false;
  const bool has_rendering = !in.device.rendering_control.empty();
  for (;;) {
    for (CastCommand& command : in.commands->take_all()) {
      bool end = false;
      std::visit(
          [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Play>) av_transport(io, in, "Play", "<Speed>1</Speed>");
            else if constexpr (std::is_same_v<T, cmd::Pause>) av_transport(io, in, "Pause");
            else if constexpr (std::is_same_v<T, cmd::Seek>) av_transport(io, in, "Seek", seek_target(c.seconds));
            else if constexpr (std::is_same_v<T, cmd::Volume>) {
              if (!has_rendering) return;
              double level = std::isnan(c.level) ? 0 : std::clamp(c.level, 0.0, 1.0);
              rendering(io, in, "SetVolume",
                        "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>" +
                            std::to_string(static_cast<long long>(std::round(level * 100))) + "</DesiredVolume>");
            } else if constexpr (std::is_same_v<T, cmd::Mute>) {
              if (!has_rendering) return;
              rendering(io, in, "SetMute",
                        std::string("<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredMute>") +
                            (c.on ? "1" : "0") + "</DesiredMute>");
            } else if constexpr (std::is_same_v<T, cmd::Stop>) {
              av_transport(io, in, "Stop");
              end = true;
            } else if constexpr (std::is_same_v<T, cmd::StopKeep>) {
              end = true;
            }
            // Tracks and Subtitles reach a renderer only through the metadata of the start.
          },
          command);
      if (end) return std::nullopt;
    }
    if (in.stop->is_set()) return std::nullopt;

    auto info = av_transport(io, in, "GetTransportInfo");
    std::optional<std::string> transport = info.ok ? xml_text(info.text, "CurrentTransportState") : std::nullopt;
    if (transport) {
      last_answer = io.now();
      if (*transport == "PLAYING") {
        in.status->update([](Status& s) { s.state = "playing"; });
        played = true;
      } else if (*transport == "PAUSED_PLAYBACK") {
        in.status->update([](Status& s) { s.state = "paused"; });
      } else if (*transport == "TRANSITIONING") {
        in.status->update([](Status& s) { s.state = "buffering"; });
      } else if (*transport == "STOPPED" || *transport == "NO_MEDIA_PRESENT") {
        if (played) {
          in.status->update([](Status& s) { s.state = "ended"; });
          return std::nullopt;
        }
        if (io.now() - polling_start > start_window_s) return std::string(did_not_play_text);
      }
    } else if (io.now() - last_answer > start_window_s) {
      // Gone, stalled or talking nonsense: the cast ends rather than polling for ever.
      return std::string(renderer_silent_text);
    }

    auto position = av_transport(io, in, "GetPositionInfo");
    if (position.ok) {
      auto time = device_seconds(parse_upnp_time(xml_text(position.text, "RelTime").value_or("")));
      auto duration = device_seconds(parse_upnp_time(xml_text(position.text, "TrackDuration").value_or("")));
      in.status->update([&](Status& s) { take_position(s, time, duration, in.request.duration); });
    }
    io.sleep(poll_pause_s);
  }
}

void run_dlna_session(SessionInput in) {
  DlnaIo io = real_dlna_io();
  std::optional<std::string> error;
  try {
    error = dlna_session(in, io);
  } catch (const std::exception& e) {
    error = e.what();
  }
  end_session(in, error);
}

}  // namespace cast
