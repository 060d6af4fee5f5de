#include "host/startup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "host/command_table.h"
#include "host/host_state.h"
#include "commands/media_scheme.h"
#include "commands/scratch_files.h"
#include "commands/shell_helpers.h"
#include "framework/app.h"
#include "host/app_context.h"
#include "host/crash_reports.h"
#include "host/diagnostics.h"
#include "host/launch_log.h"
#include "host/page_files.h"
#include "host/registry_store.h"
#include "host/page_watchdog.h"
#include "host/single_instance.h"
#include "host/tile_launch.h"
#include "host/windows.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/session_bus_address.h"
#include "platform/settings.h"
#include "platform/threads.h"
#include "updates/update_install.h"

namespace vorn {

namespace {

HostState* g_state = nullptr;
std::vector<std::string> g_args;

std::optional<std::string> setup() {
  // Only a copy that can be updated looks for updates.
  updates::UpdatesStore& store = g_state->updates.store();
  if (store.way != updates::InstallWay::none)
    platform::spawn_detached("", [&store, sleep = g_state->updates.services.sleep] { updates::update_thread(store, sleep); });

  // The program's own folder under the local application data.
  if (auto base = platform::local_app_data())
    set_local_data_folder(platform::join_path(*base, std::string(identifier)));

  start_watchdog(g_state->heartbeats, g_state->files);
  start_crash_test();
  hold_loop_when_asked();

  // The first window, from the context's entry.
  if (const WindowEntry* entry = find_window_entry(context(), "main")) {
    if (auto err = fw::build_window(window_look(options_for(*entry), registry_look_source())))
      return *err;
  }

  // Only the copy that holds the instance listens for later starts.
  if (holds_instance()) {
    if (open_instance_window(*g_state)) start_tile_launch(instance_window());
    else launch_log("the instance window could not be made");
  }

  start_script_thread();

  std::string file = start_file(g_args);
  if (!file.empty()) {
    allow_path(g_state->files.allowed, file);
    record_launch(g_state->files.launch, "main", file);
  }
  return std::nullopt;
}

void on_exit() {
  withdraw_tile_launch(tile_launch());
  end_instance();
  close_all_scratch(g_state->files.scratch);
  release_awake(g_state->files.shell);
}

}  // namespace

const char* stand_alone_reason() {
  for (const char* name : stand_alone_variables)
    if (platform::env_is_set(name)) return name;
  return nullptr;
}

std::string start_file(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] == '-') continue;
    if (!platform::is_existing_file(a)) continue;
    // Recorded whole: a bare "notes.txt" has no folder to watch, and the page may ask later.
    return platform::is_absolute(a) ? a : platform::join_path(platform::current_dir(), a);
  }
  return {};
}

int entry_point(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] == "--version") {
    std::fputs(version_line, stdout);
    std::fflush(stdout);
    return 0;
  }
  run(args);
}

namespace {

// Where updates and decoders keep their files, which servers and key they trust, and how they
// reach the network, the clock and the system's package deployment.
void give_services(HostState& state) {
  namespace settings = platform::settings;
  const std::string data = program_data_folder();
  updates::Services& u = state.updates.services;
  u.folder = data;
  u.way = updates::way_from_name(platform::setting(settings::install_way));
  u.server = platform::setting(settings::download_server);
  u.key = platform::setting(settings::list_key);
  u.fetch = updates::store_fetch;
  u.clock = updates::system_clock_seconds;
  u.sleep = [](std::uint64_t seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return true;
  };
  u.deployer = updates::system_deployer();

  decoders::DecoderDownloads& d = state.decoders;
  d.folder = platform::join_path(data, "decoders");
  d.server = platform::setting(settings::decoder_server);
  d.key = platform::setting(settings::list_key);
  d.get = decoders::get_bytes;
}

}  // namespace

void run(const std::vector<std::string>& args, const std::function<void(HostState&)>& adjust) {
  g_args = args;
  // Before the toolkit and any thread: without a session bus, nothing may start one.
  platform::settle_session_bus();
  platform::raise_descriptor_limit();
  bool have_crash_folder = fix_crash_dir();
  install_panic_hook();
  if (have_crash_folder) install_exception_filter();
  launch_clock();

  // A second start hands its files to the running copy before it touches the display.
  if (stand_alone_reason()) {
    launch_log("stands alone (a tool's copy)");
  } else if (claim_instance(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())) ==
             Claim::handed_over) {
    std::exit(0);
  }

  // Scratch folders of earlier runs that ended without clearing up.
  remove_stale_scratch();

  // No display is the user's setting, not a fault of the program: said plainly, no report.
  std::string error;
  if (!fw::init(&error)) {
    std::fprintf(stderr, "Vorn could not start: %s\n", error.c_str());
    std::exit(no_display_exit_code);
  }

  g_state = new HostState;
  g_state->files.registry = &user_registry();
  g_state->windows.open_window = [](const std::optional<std::string>& path) { return open_window(*g_state, path); };
  g_state->windows.set_icon = [](const std::string& label, const std::vector<std::uint8_t>& rgba,
                                 std::uint32_t size) { return fw::set_window_icon(label, rgba, size); };
  g_state->files.watchers.emit = [](const std::string& event, const fw::Json& payload) {
    fw::emit(event, payload);
    return true;
  };
  g_state->files.saving.dialog = fw::save_dialog;
  g_state->printing.system.dialog_folder = [](const std::string& label) {
    return shown_folder(g_state->files.shown, label);
  };
  give_services(*g_state);
  if (adjust) adjust(*g_state);

  // The context wants a large stack to be built on.
  const AppContext* ctx = nullptr;
  if (!platform::run_on_big_stack(context_stack_bytes, [&] { ctx = &context(); }))
    panic("Vorn could not start: the context could not be built");

  fw::AppSpec app;
  app.name = ctx->product_name;
  app.version = ctx->version;
  app.identifier = ctx->identifier;
  app.csp = ctx->csp;
  app.extension_dir = platform::executable_dir() + "/web-extensions";
  if (!platform::file_info(app.extension_dir, true))
    app.extension_dir = platform::executable_dir() + "/../lib/vorn-viewer/web-extensions";
  app.page_file = [](std::string_view path) -> std::optional<fw::PageFile> {
    auto bytes = page_file(path);
    if (!bytes) return std::nullopt;
    return fw::PageFile{std::move(*bytes), page_content_type(path), path.ends_with(".html")};
  };
  app.schemes.push_back(media_scheme(g_state->files));
  app.dispatch = [](fw::Call&& call) { return dispatch(std::move(call), *g_state); };
  app.setup = setup;
  app.on_exit = on_exit;
  app.fatal = [](const std::string& message) { panic("Vorn could not start: " + message); };
  app.on_web_process_failed = [](const std::string& label, int kind) { on_process_failed(g_state->files, label, kind); };
  app.unanswered_limit = unanswered_limit;
  app.framework_allowed = framework_commands_allowed;
  app.open_url_patterns = ctx->open_url_patterns;
  app.own_addresses.push_back({default_apps_address, open_default_apps_settings});
  // Files dropped on a window are the user's choice, as those picked in a dialog are.
  app.files_dropped = [](const std::string&, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) allow_chosen_file(g_state->files.allowed, path);
  };
  app.icon_rgba = ctx->icon_rgba;
  app.icon_size = ctx->icon_size;
  std::exit(fw::run(std::move(app)));
}

}  // namespace vorn
