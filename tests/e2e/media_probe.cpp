// vorn-media-probe: the viewer's own page, commands and media scheme in a web view whose policy
// also lets the page fetch() the media origin, so that tests and benchmarks can read status
// codes, headers and bytes exactly as the web view receives them. The program's own policy
// admits that origin only as a media source. The files named on the command line are allowed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/command_table.h"
#include "host/host_state.h"
#include "commands/media_scheme.h"
#include "framework/app.h"
#include "host/app_context.h"
#include "host/diagnostics.h"
#include "host/page_files.h"
#include "host/registry_store.h"
#include "host/windows.h"
#include "platform/folders.h"

namespace {
vorn::HostState* state = nullptr;
}

int main(int argc, char** argv) {
  std::string error;
  if (!fw::init(&error)) {
    std::fprintf(stderr, "vorn-media-probe: %s\n", error.c_str());
    return 1;
  }
  state = new vorn::HostState;
  state->files.registry = &vorn::user_registry();  // the folder listing reads its settings
  for (int i = 1; i < argc; ++i) vorn::allow_path(state->files.allowed, argv[i]);

  const vorn::AppContext& ctx = vorn::context();
  fw::AppSpec app;
  app.name = ctx.product_name;
  app.version = ctx.version;
  app.identifier = ctx.identifier;
  app.csp = ctx.csp;
  const std::string connect = "connect-src 'self'";
  if (auto at = app.csp.find(connect); at != std::string::npos)
    app.csp.insert(at + connect.size(), " " + vorn::media_origin() + " vorarerav:");
  app.extension_dir = platform::executable_dir() + "/../web-extensions";
  app.page_file = [](std::string_view path) -> std::optional<fw::PageFile> {
    auto bytes = vorn::page_file(path);
    if (!bytes) return std::nullopt;
    return fw::PageFile{std::move(*bytes), vorn::page_content_type(path), path.ends_with(".html")};
  };
  // The scheme's answers as they are, made readable to a cross-origin fetch(): error answers
  // carry no headers at all, and Content-Range is not a header that fetch() shows unasked.
  fw::Scheme media = vorn::media_scheme(state->files);
  media.handle = [inner = media.handle](const fw::SchemeRequest& request) {
    fw::SchemeResponse r = inner(request);
    bool has_origin = false;
    for (const auto& [k, v] : r.headers) has_origin = has_origin || k == "Access-Control-Allow-Origin";
    if (!has_origin) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    return r;
  };
  app.schemes.push_back(std::move(media));
  app.dispatch = [](fw::Call&& call) { return vorn::dispatch(std::move(call), *state); };
  app.framework_allowed = vorn::framework_commands_allowed;
  app.fatal = [](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  };
  app.setup = [&ctx]() -> std::optional<std::string> {
    if (auto err = fw::build_window(vorn::options_for(*vorn::find_window_entry(ctx, "main")))) return *err;
    vorn::start_script_thread();
    return std::nullopt;
  };
  return fw::run(std::move(app));
}
