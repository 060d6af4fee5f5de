#pragma once
// The application framework: windows by label, one web view each, the program's own origin,
// the command channel, events, dialogs and the main loop. One GTK/WebKitGTK backend behind it;
// nothing above this header sees the toolkit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/channel.h"

namespace fw {

struct PageFile {
  std::string bytes;
  std::string_view content_type;
  bool document = false;  // an HTML page: served with the security policy
};

struct WindowOptions {
  std::string label;
  std::string page = "index.html";
  std::string title;
  int width = 800, height = 600, min_width = 0, min_height = 0;
  bool decorated = true;
  std::string init_script;                  // runs at the start of every document
  std::uint32_t background = 0xFFFFFF;      // opaque 0xRRGGBB
  bool dark = false;                        // the page is told the dark colour scheme
  std::string data_folder;                  // web data; empty: the framework's default
};

// A request of the web view to one of the host's own schemes.
struct SchemeRequest {
  std::string uri;
  std::string path;     // the address's path, still percent-encoded
  std::string method;
  Headers headers;      // names in lower case
  WindowRef window;
};

// The answer to a scheme request. The body can be given at once, or pulled in pieces by
// `next_piece`, which answers false when the body is finished (or failed: the stream ends).
struct SchemeResponse {
  int status = 200;
  Headers headers;
  Bytes body;
  std::uint64_t length = 0;  // the full body length when pieces are pulled
  std::function<bool(Bytes& piece)> next_piece;
};

struct Scheme {
  std::string name;
  bool secure = true;
  bool cors = true;
  // An http origin ("http://host") whose requests the web view brings to this scheme instead,
  // for the page's elements that load http only. The web view then reaches no network at all.
  std::string http_origin;
  std::function<SchemeResponse(const SchemeRequest&)> handle;  // runs on the blocking pool
};

// An address that open_url hands to the program instead of the desktop's handlers (another
// system's settings pages, met here by the desktop's own): `open` answers an error text when it
// could not open anything.
struct OwnAddress {
  std::string url;
  std::function<std::optional<std::string>()> open;
};

struct AppSpec {
  std::string name, version, identifier;
  std::string csp;                                // for page documents
  std::string extension_dir;                      // the web-process side of the channel
  std::function<std::optional<PageFile>(std::string_view path)> page_file;
  std::vector<Scheme> schemes;
  // Takes a call of the program's own commands; false when the name is not one of them.
  std::function<bool(Call&&)> dispatch;
  // Runs once on the main thread when the loop is ready; an error text is fatal.
  std::function<std::optional<std::string>()> setup;
  std::function<void()> on_exit;
  // Ends the process when the loop cannot go on (a failed set-up); must not return.
  std::function<void(const std::string& message)> fatal;
  // Which windows may use the framework's own commands, and which addresses open_url takes.
  std::function<bool(std::string_view label)> framework_allowed;
  std::vector<std::string> open_url_patterns;
  std::vector<OwnAddress> own_addresses;
  // A web process of the window ended on its own, or stopped answering for `unanswered_limit`;
  // kind as the host's failure handler wants it.
  std::function<void(const std::string& label, int kind)> on_web_process_failed;
  std::chrono::milliseconds unanswered_limit{0};
  std::vector<std::uint8_t> icon_rgba;  // default window icon, icon_size² RGBA pixels
  int icon_size = 0;
  // Files from another program were dropped on the window (their paths, as bytes); runs on the
  // main thread before the window's page hears `files_dropped_event`.
  std::function<void(const std::string& label, const std::vector<std::string>& paths)> files_dropped;
};

// The event a window's page hears when files are dropped on it: {"paths": [...]}.
inline constexpr const char* files_dropped_event = "files-dropped";

// Opens the display. False with a description when there is none.
bool init(std::string* error);
// Runs the event loop until the last window has closed; answers the exit code.
int run(AppSpec app);

// Callable from any thread.
void post(std::function<void()> fn);
bool on_main_thread();
// Opens a window; answers an error description when it cannot.
std::optional<std::string> build_window(const WindowOptions& options);
bool window_exists(const std::string& label);
std::vector<std::string> window_labels();
// Runs a script in the window's page once its document has loaded; the result is not used.
void eval_script(const std::string& label, const std::string& script);
// Loads the window's page again from its own address in a new web process, ending the old one
// when it still runs: a frozen page never serves an ordinary reload.
void reload(const std::string& label);
// Sends an event to every window whose page listens for it.
void emit(const std::string& event, const Json& payload);
std::optional<std::string> set_window_icon(const std::string& label,
                                           const std::vector<std::uint8_t>& rgba,
                                           std::uint32_t size);
void bring_to_front(const std::string& label);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct SaveDialogOptions {
  std::string owner;   // the label of the window it belongs to; empty: none
  std::string title;
  std::string folder;  // where it opens; empty: the toolkit's own choice
  std::string name;    // the name it suggests
  std::vector<FileFilter> filters;
};
// Shows the native save dialog and returns at once. `done` runs later on the main thread with
// the chosen path, or nothing when cancelled; no thread waits for the user meanwhile.
void save_dialog(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done);
// The desktop's colour chooser over the window (with no owner when it has gone), starting at
// `initial` (0xRRGGBB). Returns at once: no thread waits for the user. `answer` runs once, on
// the main thread, with the colour confirmed, or with nothing when the dialog is cancelled or
// closed.
void colour_dialog(const std::string& label, std::uint32_t initial,
                   std::function<void(std::optional<std::uint32_t>)> answer);
void quit();

// The window's title; nothing when the window is gone.
std::optional<std::string> window_title(const std::string& label);

// How a page is printed to a PDF file by the web view's own print operation.
struct PrintSetup {
  double paper_width_mm = 0, paper_height_mm = 0;  // both above 0: that sheet; else the default
  bool landscape = false;
  // Zero-based, both ends included; an end past the last page means the last page. Empty:
  // every page.
  std::vector<std::pair<int, int>> pages;
};
enum class PrintEnd {
  done,     // the file is complete
  no_view,  // the window or its web view is gone
  failed,   // the print operation failed; the text says why
  no_pages, // nothing could be laid out on the paper (a paper too small for the page)
};
// Prints the window's page to a PDF file at `path`. Callable from any thread; the print runs on
// the main thread, and `done` runs once there when it ends. A print whose operation is dropped
// before it ends drops `done` uncalled.
void print_to_pdf(const std::string& label, const PrintSetup& setup, const std::string& path,
                  std::function<void(PrintEnd end, const std::string& text)> done);


// ---- a picture of the screens, and a cover over all of them (the colour dropper) ------------

// Pixels as 0x00RRGGBB words (blue, green, red, unused, in memory order), top row first.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> words;
  std::uint32_t at(int x, int y) const { return words[static_cast<std::size_t>(y) * width + x]; }
  std::uint32_t& at(int x, int y) { return words[static_cast<std::size_t>(y) * width + x]; }
  const std::uint32_t* row(int y) const { return words.data() + static_cast<std::size_t>(y) * width; }
  std::uint32_t* row(int y) { return words.data() + static_cast<std::size_t>(y) * width; }
};
// A rectangle of pixels: left and top included, right and bottom not.
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// Every screen as it is now, in physical pixels.
struct ScreenPicture {
  int left = 0, top = 0;       // the picture's origin in screen coordinates
  double dpi = 96;             // of the screens, scale included
  int pointer_x = 0, pointer_y = 0;  // the pointer, in the picture's pixels
  Pixels pixels;
};
// Nothing when the display gives no picture (a display other than X11) or it is empty.
// Callable from any thread.
std::optional<ScreenPicture> capture_screen();

struct CoverInput {
  enum class Kind { primary, secondary, key, lost };
  enum class Key { enter, space, escape, left, up, right, down, other };
  Kind kind = Kind::primary;
  Key key = Key::other;
};
// Draws a pointer move onto the frame and answers the rectangles it changed.
using CoverMove = std::function<std::vector<PixelRect>(int x, int y)>;
// A window over every screen at the picture's place and size, showing `frame` (the picture's
// size), with the cross pointer and the pointer and keyboard held. Each pointer move runs `moved`
// with the pointer in the cover's pixels, and what it changed is shown at once, straight from
// `frame`; `input` gets the clicks and keys, and `lost` when another program takes the pointer or
// the window goes. Both run on the main thread, one at a time and in order, starting with one
// `moved` for the picture's pointer before the window shows; neither runs once close_cover has
// returned, and `frame` must stay in place until then.
struct Cover;
// Nothing when no window could be made. Callable from any thread but the main thread.
std::shared_ptr<Cover> open_cover(const ScreenPicture& picture, Pixels& frame, const std::string& title,
                                  CoverMove moved, std::function<void(const CoverInput&)> input);
// Removes the cover and lets the pointer and keyboard go; waits until it is gone.
void close_cover(const std::shared_ptr<Cover>& cover);
// Moves the pointer by whole physical pixels.
void move_pointer(int dx, int dy);
// Writes text onto `pixels` in the desktop's sans-serif face, semibold, `pixel_height` pixels
// high: the face and its layout are made once, for every text of one picture. Used by one
// thread at a time; `pixels` must stay in place while the pen lives.
struct TextPen;
std::shared_ptr<TextPen> make_text_pen(Pixels& pixels, int pixel_height);
// Writes `text` with its top left at (x, y), touching nothing outside `clip`.
void draw_text(TextPen& pen, std::string_view text, int x, int y, std::uint32_t rgb, PixelRect clip);

// ---- a button of the host over the page (the caption's maximise button) ----------------------

// The pointer over the button, as the button sees it.
enum class ButtonInput { over, away, pressed, released_over, released_away };
// Device pixels of the web view.
struct DeviceRect {
  int left = 0, top = 0, width = 0, height = 0;
};
// Device pixels per page pixel of the window's web view; nothing when the window is gone.
std::optional<double> window_scale(const std::string& label);
// Puts a hidden button over the window's web view; `input` runs on the main thread. An error
// text when the window is gone.
std::optional<std::string> make_page_button(const std::string& label, std::function<void(ButtonInput)> input);
// Shows the button at `rect`, above the page; hides it for nothing.
void place_page_button(const std::string& label, std::optional<DeviceRect> rect);
// The button's picture: width × height premultiplied BGRA pixels, top row first.
void paint_page_button(const std::string& label, std::vector<std::uint8_t> bgra, int width, int height);
// Maximises the window, or restores it when it is maximised.
void toggle_maximised(const std::string& label);

}  // namespace fw
