// The native open, save and colour dialogs. Shown on the main thread; their answers come back
// later, and no thread waits for them meanwhile.
#include "framework/gtk/backend.h"
#include "platform/utf8.h"

namespace fw {
namespace backend {
namespace {

// The toolkit takes a filter's name and patterns as UTF-8 text, as it shows and matches names.
void add_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, platform::utf8_lossy(name).c_str());
  for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, platform::utf8_lossy("*." + e).c_str());
  gtk_file_chooser_add_filter(chooser, filter);
}

}  // namespace

void open_dialog(Window* win, const Args& args, std::shared_ptr<Responder> responder) {
  OpenDialogOptions o = open_dialog_options(args);
  bool directory = o.directory, multiple = o.multiple;
  std::string title = o.title.value_or(directory ? "Choose a folder" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), win->gtk,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
      "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (o.folder) gtk_file_chooser_set_current_folder(chooser, o.folder->c_str());
  for (const auto& f : o.filters) add_filter(chooser, f.name, f.extensions);
  struct Pending {
    std::shared_ptr<Responder> responder;
    bool multiple;
  };
  auto* pending = new Pending{std::move(responder), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                     auto* pend = static_cast<Pending*>(p);
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* it = files; it; it = it->next) {
                         list.push_back(static_cast<char*>(it->data));  // the name's own bytes
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       if (pend->multiple) answer = list;
                       else if (!list.empty()) answer = list[0];
                     }
                     pend->responder->reply(Reply::json(answer));
                     delete pend;
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace backend

using namespace backend;

void save_dialog(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) {
  post([o = options, done = std::move(done)]() mutable {
    Window* w = o.owner.empty() ? nullptr : find_window(o.owner);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        o.title.c_str(), w ? w->gtk : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Without a folder the toolkit opens the process's working folder, which means nothing to
    // the user. The folder is set before the name, which would otherwise be taken as a path.
    if (!o.folder.empty()) gtk_file_chooser_set_current_folder(chooser, o.folder.c_str());
    // The name field holds UTF-8 text: a suggested name's stray bytes show as U+FFFD there.
    gtk_file_chooser_set_current_name(chooser, platform::utf8_lossy(o.name).c_str());
    for (const auto& f : o.filters) add_filter(chooser, f.name, f.extensions);
    using Done = std::function<void(std::optional<std::string>)>;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                       auto* answer = static_cast<Done*>(p);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = file;
                           g_free(file);
                         }
                       }
                       Done call = std::move(*answer);
                       delete answer;
                       g_object_unref(d);
                       if (call) call(std::move(path));
                     }),
                     new Done(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

namespace {

// A colour dialog's answer, given once: at the user's response, or when the dialog goes without
// one (its window closed, the program ending).
struct ColourWait {
  std::function<void(std::optional<std::uint32_t>)> answer;
  bool answered = false;
  void give(std::optional<std::uint32_t> colour) {
    if (answered) return;
    answered = true;
    answer(colour);
  }
};

std::uint32_t channel(double v) {
  double scaled = v * 255.0 + 0.5;
  return scaled <= 0 ? 0u : scaled >= 255 ? 255u : static_cast<std::uint32_t>(scaled);
}

}  // namespace

void colour_dialog(const std::string& label, std::uint32_t initial,
                   std::function<void(std::optional<std::uint32_t>)> answer) {
  post([label, initial, answer = std::move(answer)]() mutable {
    Window* w = find_window(label);
    GtkWidget* dialog = gtk_color_chooser_dialog_new("Colour", w ? w->gtk : nullptr);
    GtkColorChooser* chooser = GTK_COLOR_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_color_chooser_set_use_alpha(chooser, FALSE);
    GdkRGBA start{((initial >> 16) & 0xFF) / 255.0, ((initial >> 8) & 0xFF) / 255.0, (initial & 0xFF) / 255.0, 1.0};
    gtk_color_chooser_set_rgba(chooser, &start);
    // The custom-colour part open from the start, on the starting colour.
    g_object_set(dialog, "show-editor", TRUE, nullptr);
    auto* wait = new ColourWait{std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                       auto* cw = static_cast<ColourWait*>(p);
                       std::optional<std::uint32_t> picked;
                       if (response == GTK_RESPONSE_OK) {
                         GdkRGBA c;
                         gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(d), &c);
                         picked = channel(c.red) << 16 | channel(c.green) << 8 | channel(c.blue);
                       }
                       cw->give(picked);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     wait);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                       auto* cw = static_cast<ColourWait*>(p);
                       cw->give(std::nullopt);
                       delete cw;
                     }),
                     wait);
    gtk_widget_show(dialog);
  });
}

}  // namespace fw
