#include "commands/shell_helpers.h"

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "commands/file_state.h"
#include "framework/app.h"
#include "framework/task_pool.h"
#include "platform/file_manager.h"
#include "platform/files.h"
#include "platform/idle_inhibit.h"
#include "platform/opener.h"
#include "platform/system.h"

namespace vorn {

namespace {

// The settings that each desktop offers for its default applications, as desktop entries.
const std::vector<std::string> default_apps_settings = {
    "gnome-default-apps-panel.desktop",  // GNOME
    "gnome-applications-panel.desktop",  // GNOME, where default apps moved into Apps
    "kcm_componentchooser.desktop",      // KDE Plasma
    "xfce4-mime-settings.desktop",       // Xfce
    "cinnamon-settings-default.desktop", // Cinnamon
    "mate-default-applications-properties.desktop",  // MATE
    "lxqt-config-file-associations.desktop",         // LXQt
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows the file through `show`. Where no file manager answers, `refused` is the answer; without
// one, the file's folder opens instead (a folder in front of the user is what was asked for).
fw::Reply show_file(fw::Call& call, Allowed& allowed, const Desktop& desktop,
                    bool (*show)(const Desktop&, const std::string&), const char* refused) {
  OpenedFile file = opened_outer_file(allowed, arg_path(call, "path"));
  if (!file.canonical) return fw::Reply::fail(file.error);
  // The bus call may wait on a file manager that is starting: never on the dispatcher.
  return reply_from_blocking(call, [&desktop, show, refused, path = *file.canonical] {
    if (show(desktop, path)) return fw::Reply::null();
    if (refused) return fw::Reply::fail(refused);
    std::string error;
    if (desktop.open_folder(platform::path_dir(path), &error)) return fw::Reply::null();
    return fw::Reply::fail(error);
  });
}

}  // namespace

Desktop system_desktop() {
  Desktop d;
  d.show_in_file_manager = platform::show_in_file_manager;
  d.show_properties = platform::show_file_properties;
  d.open_folder = [](const std::string& folder, std::string* error) { return platform::open_with_system(folder, error); };
  d.colour_dialog = fw::colour_dialog;
  d.physical_memory = platform::physical_memory;
  d.hold_awake = []() -> std::shared_ptr<void> { return platform::IdleInhibit::hold(awake_application, awake_reason); };
  return d;
}

std::string outer_file(const std::string& path) { return path.substr(0, path.find("::")); }

OpenedFile opened_outer_file(Allowed& allowed, const std::string& path) {
  // Decided on the file as opened; the file manager is then handed that file's own path.
  auto opened = open_allowed(allowed, outer_file(path));
  if (auto* file = std::get_if<AllowedFile>(&opened)) return {file->canonical, {}};
  return {std::nullopt, not_opened_by_vorn_text};
}

std::uint32_t starting_colour(const std::optional<std::string>& initial) {
  if (!initial) return default_colour;
  std::string_view hex = *initial;
  while (hex.starts_with('#')) hex.remove_prefix(1);
  if (hex.size() != 6) return default_colour;
  std::uint32_t value = 0;
  for (char c : hex) {
    int d = hex_digit(c);
    if (d < 0) return default_colour;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::string colour_text(std::uint32_t rgb) {
  static const char* digits = "0123456789abcdef";
  std::string out = "#";
  for (int shift = 20; shift >= 0; shift -= 4) out += digits[(rgb >> shift) & 0xF];
  return out;
}

void settle_awake(ShellState& shell) {
  AwakeHold& a = shell.awake;
  for (;;) {
    std::shared_ptr<void> dropped;
    bool take = false;
    {
      std::lock_guard lock(a.mu);
      if (a.wanted == (a.held != nullptr)) {
        a.settling = false;
        return;
      }
      take = a.wanted;
      if (!take) dropped = std::move(a.held);
    }
    if (!take) {
      dropped.reset();  // withdraws it on the bus, outside the lock
      continue;
    }
    std::shared_ptr<void> hold = shell.desktop.hold_awake();
    std::lock_guard lock(a.mu);
    if (!hold) {
      // Nothing on this desktop keeps it awake; the next call tries again.
      a.settling = false;
      return;
    }
    a.held = std::move(hold);
  }
}

void release_awake(ShellState& shell) {
  std::shared_ptr<void> dropped;
  {
    std::lock_guard lock(shell.awake.mu);
    shell.awake.wanted = false;
    dropped = std::move(shell.awake.held);
  }
}

std::optional<std::string> open_default_apps_settings() {
  if (platform::launch_desktop_app(default_apps_settings)) return std::nullopt;
  return no_default_apps_settings_text;
}

fw::Reply cmd_show_in_folder(fw::Call& call, FileState& st) {
  return show_file(
      call, st.allowed, st.shell.desktop,
      [](const Desktop& d, const std::string& path) { return d.show_in_file_manager(path); }, nullptr);
}

fw::Reply cmd_file_properties(fw::Call& call, FileState& st) {
  return show_file(
      call, st.allowed, st.shell.desktop,
      [](const Desktop& d, const std::string& path) { return d.show_properties(path); }, no_properties_text);
}

fw::Reply cmd_choose_colour(fw::Call& call, FileState& st) {
  std::uint32_t start = starting_colour(opt_text(call, "initial"));
  // The dialog answers through the responder when the user does: no thread waits meanwhile.
  std::shared_ptr<fw::Responder> responder = std::move(call.responder);
  st.shell.desktop.colour_dialog(call.window.label, start, [responder](std::optional<std::uint32_t> colour) {
    if (responder) responder->reply(colour ? fw::Reply::json(colour_text(*colour)) : fw::Reply::null());
  });
  return fw::Reply::pending();
}

fw::Reply cmd_film_ceiling(fw::Call&, FileState& st) {
  std::uint64_t bytes = st.shell.desktop.physical_memory();
  return fw::Reply::json(bytes == 0 ? unknown_memory : bytes);
}

fw::Reply cmd_hold_awake(fw::Call& call, FileState& st) {
  bool on = arg_bool(call, "on");
  {
    std::lock_guard lock(st.shell.awake.mu);
    st.shell.awake.wanted = on;
    if (st.shell.awake.settling) return fw::Reply::null();
    st.shell.awake.settling = true;
  }
  fw::run_blocking([&shell = st.shell] { settle_awake(shell); });
  return fw::Reply::null();
}

fw::Reply cmd_system_picture(fw::Call& call, FileState&) {
  arg_text(call, "path");
  return fw::Reply::fail(other_systems_only_text);
}

fw::Reply cmd_android_pending(fw::Call&, FileState&) { return fw::Reply::json(fw::Json::array()); }

fw::Reply cmd_android_take(fw::Call& call, FileState&) {
  arg_text(call, "uri");
  return fw::Reply::fail(other_systems_only_text);
}

}  // namespace vorn
