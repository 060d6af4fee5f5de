// The command channel's host side: calls arrive as WebKit user messages from the web process,
// and their replies travel back the same way. Each window's calls are read and run, in order, on
// that window's own channel thread: the main loop, which serves every window, only hands them on,
// and a slow call (a huge folder, a large argument) holds up no other window.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/gtk/backend.h"
#include "framework/json_text.h"
#include "framework/task_pool.h"
#include "framework/web_extension/protocol.h"
#include "platform/threads.h"
#include "platform/utf8.h"

namespace fw::backend {

// One window's calls, waiting for its channel thread.
struct Lane {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> calls;
  bool closed = false;
};

namespace {

// ---- replies to the page --------------------------------------------------------------------

GVariant* empty_bytes() { return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1); }

void send_reply(WebKitUserMessage* message, Reply&& r) {
  GVariant* params = nullptr;
  GUnixFDList* fds = nullptr;
  switch (r.kind) {
    case Reply::Kind::json:
      if (r.bytes.fd() >= 0) {
        // Written into a memory file by prepare(), with a NUL after the text.
        fds = g_unix_fd_list_new();
        g_unix_fd_list_append(fds, r.bytes.fd(), nullptr);
        params = g_variant_new(channel::reply_build, channel::reply_json_fd, "", empty_bytes(), guint64{0},
                               guint64{r.bytes.size() - 1});
        break;
      }
      [[fallthrough]];
    case Reply::Kind::pending:  // never sent; treat as null
      params = g_variant_new(channel::reply_build, channel::reply_json,
                             r.kind == Reply::Kind::json ? r.text.c_str() : "null",
                             empty_bytes(), guint64{0}, guint64{0});
      break;
    case Reply::Kind::error:
      params = g_variant_new(channel::reply_build, channel::reply_error, r.error.c_str(),
                             empty_bytes(), guint64{0}, guint64{0});
      break;
    case Reply::Kind::raw: {
      Bytes head = std::move(r.bytes);
      guint64 offset = 0, length = 0;
      if (!r.tail.empty()) {
        // The page's process reads the rest straight from the file.
        fds = g_unix_fd_list_new();
        g_unix_fd_list_append(fds, r.tail.file->fd(), nullptr);
        offset = r.tail.offset;
        length = r.tail.length;
      } else if (head.refillable() && head.size() >= channel::fd_threshold) {
        // The page's process reads the bytes from the memory file, which is filled again once
        // it has: kept here until it closes its end of a socket that goes with the file.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
          fds = g_unix_fd_list_new();
          bool listed = g_unix_fd_list_append(fds, head.fd(), nullptr) >= 0 &&
                        g_unix_fd_list_append(fds, pair[1], nullptr) >= 0;
          close(pair[1]);
          if (listed) {
            length = head.size();
            g_unix_fd_add(pair[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                          [](int fd, GIOCondition, gpointer lent) {
                            delete static_cast<Bytes*>(lent);
                            close(fd);
                            return gboolean(G_SOURCE_REMOVE);
                          },
                          new Bytes(std::move(head)));
            head = Bytes();
          } else {
            g_clear_object(&fds);
            close(pair[0]);
          }
        }
      } else if (head.fd() >= 0 && head.size() >= channel::fd_threshold && head.seal()) {
        fds = g_unix_fd_list_new();
        g_unix_fd_list_append(fds, head.fd(), nullptr);
        length = head.size();
        head = Bytes();
      }
      auto* keep = new Bytes(std::move(head));
      GVariant* data = g_variant_new_from_data(
          G_VARIANT_TYPE_BYTESTRING, keep->data() ? keep->data() : reinterpret_cast<const std::uint8_t*>(""),
          keep->size(), TRUE, [](gpointer p) { delete static_cast<Bytes*>(p); }, keep);
      params = g_variant_new(channel::reply_build, channel::reply_bytes, "", data, offset, length);
      break;
    }
  }
  WebKitUserMessage* reply =
      fds ? webkit_user_message_new_with_fd_list(channel::reply_message, params, fds)
          : webkit_user_message_new(channel::reply_message, params);
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(message, reply);
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0, bad = 0; i < text.size();) {
    std::size_t n = platform::utf8_sequence(text, i, &bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Makes the reply ready to send, on the replying thread: JSON written, a short file tail read.
// Whatever fails here fails this call alone.
void prepare(Reply& r) {
  try {
    if (r.kind == Reply::Kind::json && r.text.empty()) {
      r.text = write_json(r.value);
      r.value = nullptr;
    } else if (r.kind == Reply::Kind::json && !valid_utf8(r.text)) {
      r = Reply::fail(std::string(failure_text) + "its answer could not be written.");
    }
    // A long text goes in a memory file: copied once here, on the replying thread, rather than
    // into the message and again on its way.
    if (r.kind == Reply::Kind::json && r.text.size() >= channel::fd_threshold) {
      Bytes file = Bytes::with_capacity(r.text.size() + 1);
      file.append(std::span(reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size()));
      const std::uint8_t end = 0;
      file.append(std::span(&end, 1));
      if (file.seal()) {
        r.bytes = std::move(file);
        r.text.clear();
      }
    }
    if (r.kind == Reply::Kind::error) r.error = platform::utf8_lossy(r.error);
    // A short tail travels inside the message.
    if (r.kind == Reply::Kind::raw && !r.tail.empty() && r.bytes.size() + r.tail.length < channel::fd_threshold) {
      platform::SysError err;
      Bytes all = Bytes::with_capacity(r.bytes.size() + r.tail.length);
      all.append(r.bytes.span());
      if (r.tail.read_into(all, &err)) r = Reply::raw(std::move(all));
      else r = Reply::fail(platform::could_not_read_text + err.text());
    }
  } catch (...) {
    r = failure_reply(std::current_exception());
  }
}

std::shared_ptr<Responder> responder_for(WebKitUserMessage* message) {
  g_object_ref(message);
  return std::make_shared<Responder>([message](Reply&& r) {
    prepare(r);
    auto reply = std::make_shared<Reply>(std::move(r));
    post([message, reply] {
      send_reply(message, std::move(*reply));
      g_object_unref(message);
    });
  });
}

// ---- a window's calls, on its own thread ----------------------------------------------------

void run_incoming(Incoming& in) {
  Call& call = in.call;
  if (in.json_kind) {
    std::string_view text = in.json_file.empty() ? std::string_view(in.json) : in.json_file.view();
    JsonError error = JsonError::none;
    auto args = read_page_json(text, &error);
    in.json.clear();
    in.json_file = Bytes();
    if (!args) {
      call.reply(Reply::fail(error == JsonError::too_deep
                                 ? "The call to " + call.name + " is nested too deeply."
                                 : channel::damaged_before + call.name + channel::damaged_after));
      return;
    }
    call.args = std::move(*args);
  }
  if (starts_with(call.name, "plugin:")) {
    // The toolkit lives on the main thread. The lane waits for it, so that the window's calls
    // keep their order.
    on_main_sync([&] {
      Window* win = find_window(call.window.label);
      if (!win) return call.reply(Reply::fail("The window of " + call.name + " has closed."));
      framework_command(win, call.name, call.args, call.responder);
    });
    return;
  }
  std::string name = call.name;
  auto responder = call.responder;
  if (!g->app.dispatch || !g->app.dispatch(std::move(call)))
    responder->reply(Reply::fail("Command " + name + " not found"));
}

void lane_loop(const std::shared_ptr<Lane>& lane) {
  for (;;) {
    Incoming in;
    {
      std::unique_lock lock(lane->mu);
      lane->cv.wait(lock, [&] { return lane->closed || !lane->calls.empty(); });
      if (lane->calls.empty()) return;  // closed and done
      in = std::move(lane->calls.front());
      lane->calls.pop_front();
    }
    auto responder = in.call.responder;
    try {
      run_incoming(in);
    } catch (...) {
      if (responder) responder->reply(failure_reply(std::current_exception()));
    }
  }
}

// Main thread: the window's lane, started with its first call.
std::shared_ptr<Lane> lane_of(const std::string& label) {
  std::lock_guard lock(g->lanes_mu);
  if (auto it = g->lanes.find(label); it != g->lanes.end()) return it->second;
  auto lane = std::make_shared<Lane>();
  platform::spawn_detached("vorn-channel", [lane] { lane_loop(lane); });  // recorded only once it runs
  g->lanes[label] = lane;
  return lane;
}

std::string no_descriptor_text(const std::string& name) {
  return "Vorn has too many files open to take the call to " + name + ".";
}

}  // namespace

void close_lane(const std::string& label) {
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard lock(g->lanes_mu);
    auto it = g->lanes.find(label);
    if (it == g->lanes.end()) return;
    lane = std::move(it->second);
    g->lanes.erase(it);
  }
  std::lock_guard lock(lane->mu);
  lane->closed = true;  // the thread ends once the calls already there are answered
  lane->cv.notify_all();
}

// ---- calls from the page --------------------------------------------------------------------

namespace {

void take_call(WebKitWebView* view, WebKitUserMessage* message, const std::shared_ptr<Responder>& responder) {
  Window* win = window_of_view(view);
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* uri = webkit_web_view_get_uri(view);
  // Only the program's own page may call; the web-process side offers the channel to nothing
  // else, and this side does not take its word for it.
  if (!win || !uri || !starts_with(uri, std::string(origin) + "/") || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::call_format))) {
    responder->reply(Reply::fail("This page may not call Vorn."));
    return;
  }
  const char* name = nullptr;
  guint8 kind = 0;
  GVariant* json = nullptr;
  GVariantIter* headers = nullptr;
  GVariant* inline_bytes = nullptr;
  guint64 fd_size = 0;
  g_variant_get(params, "(&sy@sa(ss)@ayt)", &name, &kind, &json, &headers, &inline_bytes, &fd_size);

  Incoming in;
  Call& call = in.call;
  call.name = name;
  call.window = {win->label, win->id};
  call.responder = responder;
  const char* hk;
  const char* hv;
  while (g_variant_iter_next(headers, "(&s&s)", &hk, &hv)) {
    std::string key(hk);
    for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
    call.headers.emplace_back(std::move(key), hv);
  }
  g_variant_iter_free(headers);

  // Only the arguments' size is looked at here: they are read on the window's own thread.
  std::string refusal;
  if (kind == channel::body_json) {
    gsize n = 0;
    const char* text = g_variant_get_string(json, &n);
    in.json_kind = true;
    if (n > channel::max_json_bytes) refusal = channel::too_large_before + call.name + channel::too_large_after;
    else in.json.assign(text, n);
  } else if (kind == channel::body_inline) {
    call.raw = true;
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(inline_bytes, &n, 1);
    call.body = Bytes::copy_of(std::span(static_cast<const std::uint8_t*>(data), n));
  } else if (kind == channel::body_fd || kind == channel::body_json_fd) {
    call.raw = kind == channel::body_fd;
    in.json_kind = !call.raw;
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (in.json_kind && fd_size > channel::max_json_bytes) {
      refusal = channel::too_large_before + call.name + channel::too_large_after;
    } else if (!fds || g_unix_fd_list_get_length(fds) != 1) {
      refusal = channel::damaged_before + call.name + channel::damaged_after;
    } else {
      int fd = g_unix_fd_list_get(fds, 0, nullptr);
      bool ok = false;
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) refusal = no_descriptor_text(call.name);
      else if (fd >= 0) (in.json_kind ? in.json_file : call.body) = Bytes::adopt_sealed(fd, fd_size, &ok);
      if (refusal.empty() && !ok) refusal = channel::damaged_before + call.name + channel::damaged_after;
    }
  } else if (kind == channel::body_arriving) {
    call.raw = true;
    // Taken out of the message, so that the message, which lives until the reply has gone,
    // holds no memory of the page's; whoever lets go of the bytes last frees it.
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    gint n = 0;
    gint* taken = fds ? g_unix_fd_list_steal_fds(fds, &n) : nullptr;
    if (n == 2 && taken[0] >= 0 && taken[1] >= 0) {
      call.body = Bytes::adopt_arriving(taken[0], taken[1], fd_size);
      // With its reply the web process may fill the memory file again for a later call: the
      // bytes are let go of first, or sealed where a command still holds them.
      call.responder = std::make_shared<Responder>(
          [to_page = call.responder, body = call.body](Reply&& r) mutable {
            body.let_go_of_arriving();
            to_page->reply(std::move(r));
          });
    } else {
      for (gint i = 0; i < n; ++i) close(taken[i]);
      refusal = channel::damaged_before + call.name + channel::damaged_after;
    }
    g_free(taken);
  } else {
    refusal = channel::damaged_before + call.name + channel::damaged_after;
  }
  g_variant_unref(json);
  g_variant_unref(inline_bytes);
  if (!refusal.empty()) {
    responder->reply(Reply::fail(refusal));
    return;
  }

  std::shared_ptr<Lane> lane = lane_of(win->label);
  {
    std::lock_guard lock(lane->mu);
    lane->calls.push_back(std::move(in));
  }
  lane->cv.notify_one();
}

}  // namespace

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), channel::call_message) != 0) return FALSE;
  auto responder = responder_for(message);
  try {
    take_call(view, message, responder);
  } catch (...) {
    responder->reply(failure_reply(std::current_exception()));
  }
  return TRUE;
}

}  // namespace fw::backend
