#pragma once
// The host's shared state, one of each per process, and the outside effects that commands
// cause through the framework (passed in so that tests can give fakes).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cast/cast_state.h"
#include "commands/colour_dropper.h"
#include "commands/file_state.h"
#include "host/caption_overlay.h"
#include "host/page_watchdog.h"
#include "media_services/decoder_downloads.h"
#include "media_services/media_services.h"
#include "printing/print_state.h"
#include "updates/update_state.h"

namespace vorn {

struct WindowSystem {
  // Opens a window for a file (or none); answers its label or the user's sentence.
  std::function<std::variant<std::string, std::string>(const std::optional<std::string>& path)> open_window;
  // Sets a window's icon; answers the framework's error text on failure.
  std::function<std::optional<std::string>(const std::string& label, const std::vector<std::uint8_t>& rgba,
                                           std::uint32_t size)>
      set_icon;
};

// Each subsystem's state, and the window system the host gives the commands.
struct HostState {
  FileState files;
  WindowSystem windows;
  HeartbeatTable heartbeats;
  cast::CastState cast;
  PrintState printing;
  MediaServices media;
  updates::Updates updates;
  decoders::DecoderDownloads decoders;
  DropperState dropper;
  CaptionOverlays captions;
};

}  // namespace vorn
