#pragma once
// Whether this process has a desktop session bus, decided once at start. Where none can be
// reached, GLib and libdbus would start one of their own over X11 ("autolaunch"), which can
// hang the toolkit for ever and leaves buses behind: the process is then pointed at an address
// that fails at once, and what needs the bus answers at once that it is not there.
#include <string>
#include <string_view>

namespace platform {

// Where nothing can listen: a path below a file that is not a folder.
inline constexpr const char* no_session_bus_address = "unix:path=/dev/null/no-session-bus";

// Decides, from DBUS_SESSION_BUS_ADDRESS or else $XDG_RUNTIME_DIR/bus, whether a session bus
// accepts connections now. When none does, sets DBUS_SESSION_BUS_ADDRESS to the address above
// and GTK_USE_PORTAL to 0 for this process and everything it starts. Call once, before the
// toolkit and before any other thread starts. Answers the decision.
bool settle_session_bus();
// The decision; true until it is made.
bool has_session_bus();

// Whether one D-Bus address ("kind:key=value,...;kind:...") names a bus that accepts a
// connection now. Addresses whose kind cannot be tried without starting something (autolaunch,
// launchd and the like) count as reachable: they are the user's own choice.
bool bus_address_reachable(std::string_view address);

}  // namespace platform
