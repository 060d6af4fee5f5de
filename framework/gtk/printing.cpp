// Printing a window's page to a PDF file with the web view's own print operation. Printers are
// not reached from here: a PDF is what the host hands on.
#include "framework/gtk/backend.h"

namespace fw {
namespace backend {
namespace {

// One print in flight: its answer, given once.
struct PrintJob {
  std::function<void(PrintEnd, const std::string&)> done;
  bool every_page = true;  // no page ranges were asked for
  std::string error;
  PrintEnd end = PrintEnd::done;
};

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  job->end = PrintEnd::failed;
  job->error = error && error->message ? error->message : "the print failed";
  // With every page asked for, no valid page at all means the page laid out into none.
  if (job->every_page && g_error_matches(error, WEBKIT_PRINT_ERROR, WEBKIT_PRINT_ERROR_INVALID_PAGE_RANGE))
    job->end = PrintEnd::no_pages;
}

void on_print_finished(WebKitPrintOperation* op, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  if (auto done = std::move(job->done)) {
    job->done = nullptr;
    done(job->end, job->error);
  }
  g_object_unref(op);  // the job goes with the operation
}

void start_print(const std::string& label, const PrintSetup& setup, const std::string& path,
                 std::function<void(PrintEnd, const std::string&)> done) {
  Window* w = find_window(label);
  if (!w || !w->view) {
    done(PrintEnd::no_view, "the window is gone");
    return;
  }
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "the file name cannot be used";
    g_clear_error(&error);
    done(PrintEnd::failed, text);
    return;
  }

  GtkPrintSettings* settings = gtk_print_settings_new();
  // The toolkit's file printer, by the name it has in this language.
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  g_free(uri);
  if (!setup.pages.empty()) {
    std::vector<GtkPageRange> ranges;
    for (auto [from, to] : setup.pages) ranges.push_back({from, to});
    gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_RANGES);
    gtk_print_settings_set_page_ranges(settings, ranges.data(), static_cast<int>(ranges.size()));
  }

  GtkPageSetup* page = gtk_page_setup_new();
  if (setup.paper_width_mm > 0 && setup.paper_height_mm > 0) {
    GtkPaperSize* paper =
        gtk_paper_size_new_custom("vorn", "vorn", setup.paper_width_mm, setup.paper_height_mm, GTK_UNIT_MM);
    gtk_page_setup_set_paper_size(page, paper);
    gtk_paper_size_free(paper);
  }
  gtk_page_setup_set_orientation(page, setup.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);

  WebKitPrintOperation* op = webkit_print_operation_new(w->view);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, page);
  g_object_unref(settings);
  g_object_unref(page);
  // The job lives as long as the operation: an operation that is dropped unfinished drops the
  // answer with it, which its waiter sees.
  auto* job = new PrintJob{std::move(done), setup.pages.empty(), {}, PrintEnd::done};
  g_object_set_data_full(G_OBJECT(op), "vorn-print", job, [](gpointer p) { delete static_cast<PrintJob*>(p); });
  g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(op, "finished", G_CALLBACK(on_print_finished), job);
  webkit_print_operation_print(op);
}

}  // namespace
}  // namespace backend

using namespace backend;

std::optional<std::string> window_title(const std::string& label) {
  return on_main_sync([&]() -> std::optional<std::string> {
    Window* w = find_window(label);
    if (!w) return std::nullopt;
    const char* title = gtk_window_get_title(w->gtk);
    return std::string(title ? title : "");
  });
}

void print_to_pdf(const std::string& label, const PrintSetup& setup, const std::string& path,
                  std::function<void(PrintEnd end, const std::string& text)> done) {
  post([label, setup, path, done = std::move(done)]() mutable { start_print(label, setup, path, std::move(done)); });
}

}  // namespace fw
