#include "host/command_table.h"

#include <memory>

#include "cast/cast_state.h"
#include "commands/arguments.h"
#include "commands/file_associations.h"
#include "commands/file_reading.h"
#include "commands/file_watching.h"
#include "commands/folder_listing.h"
#include "commands/media_scheme.h"
#include "commands/office_fonts.h"
#include "commands/places_tree.h"
#include "commands/saving_copies.h"
#include "commands/scratch_files.h"
#include "commands/shell_helpers.h"
#include "framework/task_pool.h"
#include "host/crash_reports.h"
#include "host/diagnostics.h"
#include "host/page_watchdog.h"
#include "host/window_commands.h"
#include "host/windows.h"
#include "media_services/decoder_downloads.h"
#include "media_services/media_services.h"
#include "printing/print_jobs.h"
#include "printing/printers.h"
#include "updates/update_install.h"
#include "updates/update_state.h"

namespace vorn {

namespace {
constexpr RunMode inline_call = RunMode::inline_call;
constexpr RunMode task = RunMode::task;

// Each group's commands take their own subsystem's state; the table hands it to them.
template <fw::Reply (*F)(fw::Call&, FileState&)>
fw::Reply on_files(fw::Call& call, HostState& state) { return F(call, state.files); }
template <fw::Reply (*F)(fw::Call&, PrintState&)>
fw::Reply on_printing(fw::Call& call, HostState& state) { return F(call, state.printing); }
template <fw::Reply (*F)(fw::Call&, MediaServices&)>
fw::Reply on_media(fw::Call& call, HostState& state) { return F(call, state.media); }
template <fw::Reply (*F)(fw::Call&, updates::Updates&)>
fw::Reply on_updates(fw::Call& call, HostState& state) { return F(call, state.updates); }
template <fw::Reply (*F)(fw::Call&, decoders::DecoderDownloads&)>
fw::Reply on_decoders(fw::Call& call, HostState& state) { return F(call, state.decoders); }
template <fw::Reply (*F)(fw::Call&, DropperState&)>
fw::Reply on_dropper(fw::Call& call, HostState& state) { return F(call, state.dropper); }
template <fw::Reply (*F)(fw::Call&, CaptionOverlays&)>
fw::Reply on_captions(fw::Call& call, HostState& state) { return F(call, state.captions); }

template <fw::Reply (*F)(fw::Call&, cast::CastState&)>
fw::Reply on_cast(fw::Call& call, HostState& state) { return F(call, state.cast); }
template <fw::Reply (*F)(fw::Call&, cast::DeviceTable&)>
fw::Reply on_devices(fw::Call& call, HostState& state) { return F(call, state.cast.devices); }
template <fw::Reply (*F)(fw::Call&, cast::LiveSlot&)>
fw::Reply on_live(fw::Call& call, HostState& state) { return F(call, state.cast.live); }
// Casting a file reads the allowed set too.
fw::Reply cast_start(fw::Call& call, HostState& state) {
  return cast::cmd_cast_start(call, state.cast, state.files.allowed);
}

// The page's commands. A name not listed here answers "Command {} not found".
constexpr Command table[] = {
    {"vorn_version", inline_call, cmd_vorn_version},
    {"android_insets", inline_call, cmd_android_insets},
    {"mac_menu", inline_call, cmd_mac_menu},
    {"package_family", inline_call, cmd_package_family},
    {"legacy_settings", inline_call, cmd_legacy_settings},
    {"set_window_icon", inline_call, cmd_set_window_icon},
    {"set_dock_icon", inline_call, cmd_set_dock_icon},
    {"launcher_icons", inline_call, cmd_launcher_icons},
    {"linux_frame", inline_call, cmd_linux_frame},
    {"window_menu", inline_call, cmd_window_menu},
    {"new_window", task, cmd_new_window},
    {"page_log", inline_call, cmd_page_log},
    {"page_alive", inline_call, cmd_page_alive},
    {"crash_notice", inline_call, cmd_crash_notice},
    {"crash_folder", inline_call, cmd_crash_folder},
    {"open_file", inline_call, on_files<cmd_open_file>},
    {"choose_file", inline_call, on_files<cmd_choose_file>},
    {"peek_file", inline_call, on_files<cmd_peek_file>},
    {"read_range", inline_call, on_files<cmd_read_range>},
    {"file_size", inline_call, on_files<cmd_file_size>},
    {"launch_file", inline_call, on_files<cmd_launch_file>},
    {"media_url", inline_call, on_files<cmd_media_url>},
    {"list_dir", inline_call, on_files<cmd_list_dir>},
    {"places", inline_call, on_files<cmd_places>},
    {"watch_file", inline_call, on_files<cmd_watch_file>},
    {"assoc_read", inline_call, on_files<cmd_assoc_read>},
    {"assoc_write", inline_call, on_files<cmd_assoc_write>},
    {"show_in_folder", inline_call, on_files<cmd_show_in_folder>},
    {"file_properties", inline_call, on_files<cmd_file_properties>},
    {"system_picture", inline_call, on_files<cmd_system_picture>},
    {"choose_colour", inline_call, on_files<cmd_choose_colour>},
    {"hold_awake", inline_call, on_files<cmd_hold_awake>},
    {"film_ceiling", inline_call, on_files<cmd_film_ceiling>},
    {"android_pending", inline_call, on_files<cmd_android_pending>},
    {"android_take", inline_call, on_files<cmd_android_take>},
    {"scratch_begin", inline_call, on_files<cmd_scratch_begin>},
    {"scratch_append", task, on_files<cmd_scratch_append>},
    {"scratch_stage", task, on_files<cmd_scratch_stage>},
    {"scratch_place", task, on_files<cmd_scratch_place>},
    {"scratch_url", inline_call, on_files<cmd_scratch_url>},
    {"scratch_discard", inline_call, on_files<cmd_scratch_discard>},
    {"save_copy", task, on_files<cmd_save_copy>},
    {"save_copy_in", task, on_files<cmd_save_copy_in>},
    {"save_panel", task, on_files<cmd_save_panel>},
    {"write_chosen", task, on_files<cmd_write_chosen>},
    {"copy_piece", task, on_files<cmd_copy_piece>},
    {"copy_discard", inline_call, on_files<cmd_copy_discard>},
    {"cast_devices", task, on_devices<cast::cmd_cast_devices>},
    {"cast_start", inline_call, cast_start},
    {"cast_control", inline_call, on_cast<cast::cmd_cast_control>},
    {"cast_tracks", inline_call, on_cast<cast::cmd_cast_tracks>},
    {"cast_subtitles", inline_call, on_cast<cast::cmd_cast_subtitles>},
    {"cast_status", inline_call, on_cast<cast::cmd_cast_status>},
    {"cast_stop", inline_call, on_cast<cast::cmd_cast_stop>},
    {"cast_live_open", inline_call, on_live<cast::cmd_cast_live_open>},
    {"cast_live_put", task, on_live<cast::cmd_cast_live_put>},
    {"cast_live_wanted", inline_call, on_live<cast::cmd_cast_live_wanted>},
    {"cast_live_close", inline_call, on_live<cast::cmd_cast_live_close>},
    {"printers", task, on_printing<cmd_printers>},
    {"printer_details", task, on_printing<cmd_printer_details>},
    {"printer_preferences", task, on_printing<cmd_printer_preferences>},
    {"print_run", task, on_printing<cmd_print_run>},
    {"print_preview", task, on_printing<cmd_print_preview>},
    {"pdf_to_chosen", task, on_files<cmd_pdf_to_chosen>},
    {"openh264_state", inline_call, on_media<cmd_openh264_state>},
    {"openh264_set", task, on_media<cmd_openh264_set>},
    {"h264_open", task, on_media<cmd_h264_open>},
    {"h264_decode", task, on_media<cmd_h264_decode>},
    {"h264_flush", task, on_media<cmd_h264_flush>},
    {"h264_close", inline_call, on_media<cmd_h264_close>},
    {"h264_route", inline_call, on_media<cmd_h264_route>},
    {"sound_open", task, on_media<cmd_sound_open>},
    {"sound_feed", task, on_media<cmd_sound_feed>},
    {"sound_close", task, on_media<cmd_sound_close>},
    {"sound_drop", inline_call, on_media<cmd_sound_drop>},
    {"sound_priming", task, on_media<cmd_sound_priming>},
    {"decoder_fetch", task, on_decoders<decoders::cmd_decoder_fetch>},
    {"updates_state", inline_call, on_updates<updates::cmd_updates_state>},
    {"updates_choose", task, on_updates<updates::cmd_updates_choose>},
    {"updates_install", task, on_updates<updates::cmd_updates_install>},
    {"tree_roots", task, on_files<cmd_tree_roots>},
    {"tree_quick", task, on_files<cmd_tree_quick>},
    {"network_list", task, on_files<cmd_network_list>},
    {"office_font", task, on_files<cmd_office_font>},
    {"pick_colour", task, on_dropper<cmd_pick_colour>},
    {"caption_max", inline_call, on_captions<cmd_caption_max>},
};
}  // namespace

std::span<const Command> command_table() { return table; }

const Command* find_command(std::string_view name) {
  for (const Command& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

void run_command(const Command& command, fw::Call& call, HostState& state) {
  fw::Reply reply;
  try {
    reply = command.fn(call, state);
  } catch (...) {
    // An argument error answers its own text; anything else fails this call alone.
    reply = fw::failure_reply(std::current_exception());
  }
  if (reply.kind != fw::Reply::Kind::pending) call.reply(std::move(reply));
}

bool dispatch(fw::Call&& call, HostState& state) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  if (command->mode == RunMode::inline_call) {
    run_command(*command, call, state);
  } else {
    auto moved = std::make_shared<fw::Call>(std::move(call));
    fw::run_task([command, moved, &state] { run_command(*command, *moved, state); });
  }
  return true;
}

}  // namespace vorn
