#pragma once
// Small questions of the page about the window and the system.
#include "framework/channel.h"

namespace vorn {

struct HostState;

inline constexpr const char* not_an_icon_text = "not an icon";
inline constexpr const char* not_on_this_system_text = "not on this system";
inline constexpr std::uint32_t max_icon_edge = 512;
inline constexpr std::size_t max_dock_icon = 8'388'608;
inline constexpr std::uint64_t max_legacy_settings = 1'048'576;

fw::Reply cmd_vorn_version(fw::Call& call, HostState& st);
fw::Reply cmd_package_family(fw::Call& call, HostState& st);
fw::Reply cmd_legacy_settings(fw::Call& call, HostState& st);
fw::Reply cmd_set_window_icon(fw::Call& call, HostState& st);
fw::Reply cmd_set_dock_icon(fw::Call& call, HostState& st);
fw::Reply cmd_launcher_icons(fw::Call& call, HostState& st);
fw::Reply cmd_mac_menu(fw::Call& call, HostState& st);
fw::Reply cmd_linux_frame(fw::Call& call, HostState& st);
fw::Reply cmd_window_menu(fw::Call& call, HostState& st);
fw::Reply cmd_android_insets(fw::Call& call, HostState& st);

}  // namespace vorn
