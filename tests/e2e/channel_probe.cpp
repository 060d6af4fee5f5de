// vorn-channel-probe EXTENSION_DIR URI...: the program's web extension, given the program's
// origin "vorn://localhost", in a plain web view that loads each address in turn. For each one
// it prints a line: the address, then what `typeof __vornNative` gives in the main frame and in
// each of the page's frames (which report it with postMessage), e.g.
//   vorn://localhost/page.html main=object srcdoc=undefined data=undefined
// The schemes "vorn" and "other" both serve the same page, whatever the host.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const page_html = R"(<!doctype html><meta charset="utf-8"><title>probe</title>
<script>
  window.seen = {};
  addEventListener('message', (e) => { seen[e.data.name] = e.data.type; });
</script>
<iframe srcdoc="<script>parent.postMessage({ name: 'srcdoc', type: typeof __vornNative }, '*')</script>"></iframe>
<iframe src="data:text/html,<script>parent.postMessage({ name: 'data', type: typeof __vornNative }, '*')</script>"></iframe>
)";

// What the page reports; empty until every frame has reported.
const char* const report_js = R"((() => {
  const frames = window.seen || {};
  const main = 'main=' + typeof __vornNative;
  if (document.querySelectorAll('iframe').length === 0) return main;
  if (!('srcdoc' in frames) || !('data' in frames)) return '';
  return main + ' srcdoc=' + frames.srcdoc + ' data=' + frames.data;
})())";

struct Probe {
  WebKitWebView* view = nullptr;
  std::vector<std::string> uris;
  std::size_t next = 0;
  int status = 0;
};

void load_next(Probe* p);

void on_report(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text;
  if (value) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
    g_object_unref(value);
  } else {
    text = std::string("error=") + (error ? error->message : "?");
    g_clear_error(&error);
  }
  if (text.empty()) {
    // The frames have not all reported yet: ask again shortly.
    g_timeout_add(20, [](gpointer d) {
      auto* probe = static_cast<Probe*>(d);
      webkit_web_view_evaluate_javascript(probe->view, report_js, -1, nullptr, nullptr, nullptr, on_report, probe);
      return G_SOURCE_REMOVE;
    }, p);
    return;
  }
  std::printf("%s %s\n", p->uris[p->next - 1].c_str(), text.c_str());
  std::fflush(stdout);
  load_next(p);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, report_js, -1, nullptr, nullptr, nullptr, on_report, data);
}

void load_next(Probe* p) {
  if (p->next == p->uris.size()) {
    gtk_main_quit();
    return;
  }
  webkit_web_view_load_uri(p->view, p->uris[p->next++].c_str());
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(page_html, -1, nullptr);
  webkit_uri_scheme_request_finish(request, body, -1, "text/html");
  g_object_unref(body);
}

void on_initialize_extensions(WebKitWebContext* ctx, gpointer dir) {
  webkit_web_context_set_web_extensions_directory(ctx, static_cast<const char*>(dir));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "origin", g_variant_new_string("vorn://localhost"));
  webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_builder_end(&b));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vorn-channel-probe EXTENSION_DIR URI...\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  Probe probe;
  for (int i = 2; i < argc; ++i) probe.uris.emplace_back(argv[i]);

  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  g_signal_connect(ctx, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), argv[1]);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  for (const char* scheme : {"vorn", "other"}) {
    webkit_web_context_register_uri_scheme(ctx, scheme, serve_page, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
  }
  probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show_all(window);
  g_signal_connect(probe.view, "load-changed", G_CALLBACK(on_load_changed), &probe);
  load_next(&probe);
  gtk_main();
  return probe.status;
}
