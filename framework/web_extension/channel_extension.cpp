// The web-process side of the command channel. It offers the program's own page, and nothing
// else, one native object through which the page's bridge sends calls and receives replies and
// events. Bulk bytes cross as sealed memory files that each side maps instead of copying.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/web_extension/protocol.h"
#include "platform/files.h"

namespace {

WebKitWebExtension* g_extension = nullptr;
std::string g_origin;                        // "vorn://localhost"
std::map<guint64, JSCValue*> g_event_sinks;  // per page: the bridge's event function
// Address prefixes brought to the host's own schemes: ("http://host/", "scheme://host/").
std::vector<std::pair<std::string, std::string>> g_rewrites;

bool own_page(const char* uri) {
  return uri && std::strncmp(uri, g_origin.c_str(), g_origin.size()) == 0 &&
         uri[g_origin.size()] == '/';
}

void drop_sink(guint64 page_id) {
  auto it = g_event_sinks.find(page_id);
  if (it == g_event_sinks.end()) return;
  g_object_unref(it->second);
  g_event_sinks.erase(it);
}

struct Pending {
  guint64 page_id;
  JSCContext* ctx;
  JSCValue* resolve;
  JSCValue* reject;
  int arriving = -1;  // the memory file the call's bytes went in, ours again with the reply
};

// One memory file of an earlier large call, kept for the next: its pages are already there, so
// the next copy need not have them found and cleared. Let go of after a few idle seconds.
constexpr gsize spare_limit = 64ul * 1024 * 1024;
constexpr guint spare_idle_s = 5;
struct Spare {
  int fd = -1;
  gsize size = 0;
  guint timer = 0;
} g_spare;

void drop_spare() {
  if (g_spare.timer) g_source_remove(g_spare.timer);
  if (g_spare.fd >= 0) close(g_spare.fd);
  g_spare = Spare{};
}

// The host seals a memory file it reads in place against shrinking only: it can be filled again.
bool fillable(int fd) {
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & ~F_SEAL_SHRINK) == 0;
}

// A memory file for `size` bytes: the spare when it is large enough, else a new one.
int memory_file_for(gsize size) {
  if (g_spare.fd >= 0 && g_spare.size >= size && fillable(g_spare.fd)) {
    int fd = g_spare.fd;
    g_spare.fd = -1;
    drop_spare();
    return fd;
  }
  return memfd_create("vorn-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// After the reply: a memory file the host left unsealed is ours to fill again.
void keep_spare(int fd) {
  struct stat st {};
  if (!fillable(fd) || fstat(fd, &st) != 0 || static_cast<gsize>(st.st_size) > spare_limit ||
      (g_spare.fd >= 0 && g_spare.size >= static_cast<gsize>(st.st_size))) {
    close(fd);
    return;
  }
  drop_spare();
  g_spare.fd = fd;
  g_spare.size = static_cast<gsize>(st.st_size);
  g_spare.timer = g_timeout_add_seconds(spare_idle_s, [](gpointer) {
    g_spare.timer = 0;
    drop_spare();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void settle(JSCValue* fn, JSCValue* value) {
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(jsc_value_get_context(fn));
}

// Reads `length` bytes of `fd` from `offset` into `out`; answers how many there were (fewer when
// the file shrank since it was measured), or -1 with errno set.
gint64 read_into(char* out, int fd, guint64 offset, guint64 length) {
  guint64 done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<guint64>(n);
  }
  return static_cast<gint64>(done);
}

std::string read_error_text(int error) {
  return std::string(platform::could_not_read_text) + std::strerror(error) + " (os error " +
         std::to_string(error) + ")";
}

// The engine keeps array buffers in its own guarded memory, so a reply's bytes are read from the
// descriptor it carries straight into a buffer the engine made: a typed array of the head and
// `length` bytes, the head already in place. Nothing when the engine has no room.
JSCValue* new_bytes(JSCContext* ctx, const void* head, gsize head_size, guint64 length, char** data) {
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, head_size + length);
  if (!array) return nullptr;
  *data = static_cast<char*>(jsc_value_typed_array_get_data(array, nullptr));
  if (head_size) std::memcpy(*data, head, head_size);
  return array;
}

// The array's buffer once `done` of the `length` bytes after its head came; takes the array.
JSCValue* bytes_buffer(JSCContext* ctx, JSCValue* array, gsize head_size, guint64 done, guint64 length) {
  if (done < length) {
    JSCValue* shorter = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, head_size + done);
    std::memcpy(jsc_value_typed_array_get_data(shorter, nullptr), jsc_value_typed_array_get_data(array, nullptr),
                head_size + done);
    g_object_unref(array);
    array = shorter;
  }
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  return buffer;
}

constexpr const char* no_room_text = "Vorn could not make room for the bytes.";

// Answers the buffer, or a text for the page when the bytes cannot be read.
JSCValue* array_buffer_of(JSCContext* ctx, const void* head, gsize head_size, int fd, guint64 offset,
                          guint64 length, std::string* error) {
  char* out = nullptr;
  JSCValue* array = new_bytes(ctx, head, head_size, length, &out);
  if (!array) {
    *error = no_room_text;
    return nullptr;
  }
  gint64 done = length ? read_into(out + head_size, fd, offset, length) : 0;
  if (done < 0) {
    *error = read_error_text(errno);
    g_object_unref(array);
    return nullptr;
  }
  return bytes_buffer(ctx, array, head_size, static_cast<guint64>(done), length);
}

// What reaches a page, kept in the order it came: a reply whose bytes are still being read holds
// back the replies and events behind it, so that the page meets them as the host sent them.
struct Arrival {
  Pending* pending = nullptr;  // a reply: its call, and once it is ready, what settles it
  JSCValue* value = nullptr;
  bool ok = false;
  bool ready = true;
  std::string event, json;  // an event
};
std::map<guint64, std::deque<std::unique_ptr<Arrival>>> g_arrivals;

void dispatch_event(guint64 page_id, const char* event, const char* json);

void finish_reply(Pending* pending, JSCValue* value, bool ok) {
  if (pending->arriving >= 0) keep_spare(pending->arriving);
  settle(ok ? pending->resolve : pending->reject, value);
  g_object_unref(value);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  g_object_unref(pending->ctx);
  delete pending;
}

// Hands the page what is ready at the front of its line. The page's scripts run meanwhile and a
// reply may come in under them: whatever comes then joins the line this loop empties.
std::set<guint64> g_delivering;
void deliver(guint64 page_id) {
  if (!g_delivering.insert(page_id).second) return;
  for (;;) {
    auto it = g_arrivals.find(page_id);
    if (it == g_arrivals.end()) break;
    if (it->second.empty()) {
      g_arrivals.erase(it);
      break;
    }
    if (!it->second.front()->ready) break;
    std::unique_ptr<Arrival> a = std::move(it->second.front());
    it->second.pop_front();
    if (a->pending) finish_reply(a->pending, a->value, a->ok);
    else dispatch_event(page_id, a->event.c_str(), a->json.c_str());
  }
  g_delivering.erase(page_id);
}

// The bytes of a large reply are read beside the page's thread, which meanwhile runs the page.
// The engine's buffer is made first, on the page's thread; it is held until the read ends.
constexpr guint64 read_aside_from = 1ul * 1024 * 1024;
struct ReadAside {
  Arrival* arrival;
  JSCValue* array;
  char* out;  // after the head
  gsize head_size;
  int fd;
  guint64 offset, length;
  std::vector<int> close_after;  // every descriptor of the reply, the read one included
  gint64 done = 0;
  int error = 0;
};

void read_aside_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* r = static_cast<ReadAside*>(data);
  r->done = read_into(r->out, r->fd, r->offset, r->length);
  if (r->done < 0) r->error = errno;
  // Closed as soon as the bytes are read: a second descriptor tells the host by its closing that
  // it may fill the memory file again.
  for (int fd : r->close_after) close(fd);
  g_task_return_boolean(task, TRUE);
}

void read_aside_done(GObject*, GAsyncResult* result, gpointer) {
  auto* r = static_cast<ReadAside*>(g_task_get_task_data(G_TASK(result)));
  JSCContext* ctx = r->arrival->pending->ctx;
  if (r->done < 0) {
    g_object_unref(r->array);
    r->arrival->value = jsc_value_new_string(ctx, read_error_text(r->error).c_str());
  } else {
    r->arrival->value = bytes_buffer(ctx, r->array, r->head_size, static_cast<guint64>(r->done), r->length);
    r->arrival->ok = true;
  }
  r->arrival->ready = true;
  guint64 page_id = r->arrival->pending->page_id;
  deliver(page_id);
}

// Starts reading a large reply's bytes, from the first of its descriptors, into a new buffer of
// the engine; the descriptors are then the read's to close. False, leaving them, when the engine
// has no room.
bool read_aside(Arrival* arrival, const void* head, gsize head_size, const gint* fds, gint count, guint64 offset,
                guint64 length) {
  char* out = nullptr;
  JSCValue* array = new_bytes(arrival->pending->ctx, head, head_size, length, &out);
  if (!array) return false;
  auto* r = new ReadAside{arrival, array, out + head_size, head_size, fds[0], offset, length, {fds, fds + count}};
  arrival->ready = false;
  GTask* task = g_task_new(nullptr, nullptr, read_aside_done, nullptr);
  g_task_set_task_data(task, r, [](gpointer held) { delete static_cast<ReadAside*>(held); });
  g_task_run_in_thread(task, read_aside_thread);
  g_object_unref(task);
  return true;
}

// A long JSON answer, read where it lies: a sealed memory file of `length` bytes of text and a
// NUL. Nothing when the file is not what it should be.
JSCValue* json_of_file(JSCContext* ctx, int fd, guint64 length) {
  int seals = fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || !(seals & F_SEAL_WRITE) || fstat(fd, &st) != 0 ||
      static_cast<guint64>(st.st_size) <= length)
    return nullptr;
  void* map = mmap(nullptr, length + 1, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  const char* text = static_cast<const char*>(map);
  JSCValue* value = text[length] == '\0' ? jsc_value_new_from_json(ctx, text) : nullptr;
  munmap(map, length + 1);
  return value;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  auto arrival = std::make_unique<Arrival>();
  arrival->pending = pending;
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  JSCContext* ctx = pending->ctx;
  JSCValue* value = nullptr;
  bool ok = false;
  if (!reply) {
    value = jsc_value_new_string(ctx, error ? error->message : "The host did not answer.");
    g_clear_error(&error);
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    guint8 kind = channel::reply_error;
    const char* text = "";
    guint64 offset = 0, length = 0;
    GVariant* bytes = nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(channel::reply_format))) {
      g_variant_get(params, "(y&s@aytt)", &kind, &text, &bytes, &offset, &length);
    } else {
      text = "The host's answer was damaged.";
    }
    switch (kind) {
      case channel::reply_json:
        value = jsc_value_new_from_json(ctx, text);
        ok = value != nullptr;
        if (!value) value = jsc_value_new_string(ctx, "The host's answer was damaged.");
        break;
      case channel::reply_json_fd: {
        GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
        int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
        if (fd >= 0) {
          value = json_of_file(ctx, fd, length);
          close(fd);
        }
        ok = value != nullptr;
        if (!value) value = jsc_value_new_string(ctx, "The host's answer was damaged.");
        break;
      }
      case channel::reply_bytes: {
        gsize n = 0;
        const void* head = g_variant_get_fixed_array(bytes, &n, 1);
        GUnixFDList* list = webkit_user_message_get_fd_list(reply);
        gint count = 0;
        gint* fds = list ? g_unix_fd_list_steal_fds(list, &count) : nullptr;
        int fd = length && count >= 1 ? fds[0] : -1;
        std::string why = "The host's bytes could not be read.";
        if (fd >= 0 && length >= read_aside_from) {
          if (read_aside(arrival.get(), head, n, fds, count, offset, length)) {
            g_free(fds);
            break;
          }
          why = no_room_text;
        } else if (!length || fd >= 0) {
          value = array_buffer_of(ctx, head, n, fd, offset, length, &why);
        }
        // Every descriptor closes as soon as the bytes are read: a second one, when there is
        // one, tells the host by its closing that it may fill the memory file again.
        for (gint i = 0; i < count; ++i) close(fds[i]);
        g_free(fds);
        ok = value != nullptr;
        if (!value) value = jsc_value_new_string(ctx, why.c_str());
        break;
      }
      default:
        value = jsc_value_new_string(ctx, text);
        break;
    }
    if (bytes) g_variant_unref(bytes);
    g_object_unref(reply);
  }
  arrival->value = value;
  arrival->ok = ok;
  g_arrivals[pending->page_id].push_back(std::move(arrival));
  deliver(pending->page_id);
}

// A sealed memory file holding a copy of the page's bytes.
int sealed_copy(const void* data, gsize size) {
  int fd = memfd_create("vorn-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  gsize done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<gsize>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes the bytes into the memory file in stretches, from its start, telling the host after each
// how many are there; then closes the socket. Answers false when the memory file would not take
// them (the host then finds them cut short).
bool fill_arriving(int fd, int progress, const void* data, gsize size) {
  const char* p = static_cast<const char*>(data);
  guint64 done = 0;
  bool ok = true;
  while (done < size && ok) {
    gsize stretch = std::min<gsize>(size - done, channel::arriving_stretch);
    for (gsize put = 0; put < stretch;) {
      ssize_t n = pwrite(fd, p + done + put, stretch - put, static_cast<off_t>(done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      put += static_cast<gsize>(n);
    }
    if (!ok) break;
    done += stretch;
    // Never waits: a host that stopped listening learns the rest from the closed socket.
    send(progress, &done, sizeof done, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close(progress);
  return ok;
}

void reject_with(JSCContext* ctx, JSCValue* reject, const std::string& text) {
  // From bytes: a text holding a NUL keeps it.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* err = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  settle(reject, err);
  g_object_unref(err);
}

// A JS string's whole text in UTF-8; false when it cannot be carried whole: a NUL (a C string
// ends there, so "vorn_version\0x" would pass for "vorn_version") or a lone surrogate (the
// engine's conversion stops there). The text up to that point is still given.
bool whole_text(JSCValue* value, std::string* out) {
  out->clear();
  if (!jsc_value_is_string(value)) return false;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize n = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
  if (data) out->assign(data, n);
  if (bytes) g_bytes_unref(bytes);
  // The engine's length counts UTF-16 units: count the same in the UTF-8.
  std::size_t units = 0;
  for (unsigned char c : *out) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  JSCValue* length = jsc_value_object_get_property(value, "length");
  bool whole = jsc_value_to_double(length) == static_cast<double>(units) && out->find('\0') == std::string::npos;
  g_object_unref(length);
  return whole;
}

// The length of a JS string in UTF-16 units, without converting it.
double js_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  double n = jsc_value_to_double(length);
  g_object_unref(length);
  return n;
}

// __vornNative.call(name, payload, headers, resolve, reject): payload is the JSON text of the
// arguments, or a typed array / ArrayBuffer of raw bytes; headers a flat [name, value, ...] list.
void native_call(GPtrArray* args, gpointer page_id_ptr) {
  if (args->len < 5) return;
  auto* name_v = static_cast<JSCValue*>(args->pdata[0]);
  auto* payload = static_cast<JSCValue*>(args->pdata[1]);
  auto* headers_v = static_cast<JSCValue*>(args->pdata[2]);
  auto* resolve = static_cast<JSCValue*>(args->pdata[3]);
  auto* reject = static_cast<JSCValue*>(args->pdata[4]);
  JSCContext* ctx = jsc_value_get_context(name_v);
  guint64 page_id = GPOINTER_TO_SIZE(page_id_ptr);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page || !own_page(webkit_web_page_get_uri(page))) return;

  std::string name;
  if (!whole_text(name_v, &name)) return reject_with(ctx, reject, "Command " + name + " not found");
  const std::string damaged = std::string(channel::damaged_before) + name + channel::damaged_after;

  GVariantBuilder hb;
  g_variant_builder_init(&hb, G_VARIANT_TYPE("a(ss)"));
  if (jsc_value_is_array(headers_v)) {
    auto len = static_cast<gint32>(js_length(headers_v));
    for (gint32 i = 0; i + 1 < len; i += 2) {
      JSCValue* k = jsc_value_object_get_property_at_index(headers_v, i);
      JSCValue* v = jsc_value_object_get_property_at_index(headers_v, i + 1);
      std::string ks, vs;
      bool whole = whole_text(k, &ks) && whole_text(v, &vs);
      g_object_unref(k);
      g_object_unref(v);
      if (!whole) {
        g_variant_builder_clear(&hb);
        return reject_with(ctx, reject, damaged);
      }
      g_variant_builder_add(&hb, "(ss)", ks.c_str(), vs.c_str());
    }
  }

  guint8 kind = channel::body_json;
  std::string json;
  GVariant* inline_bytes = nullptr;
  guint64 fd_size = 0;
  GUnixFDList* fds = nullptr;
  const void* data = nullptr;
  gsize size = 0;
  bool raw = false;
  if (jsc_value_is_typed_array(payload)) {
    data = jsc_value_typed_array_get_data(payload, nullptr);
    size = jsc_value_typed_array_get_size(payload);
    raw = true;
  } else if (jsc_value_is_array_buffer(payload)) {
    data = jsc_value_array_buffer_get_data(payload, &size);
    raw = true;
  } else {
    // Measured before it is converted: a text of more units than the limit has more bytes too.
    if (jsc_value_is_string(payload) && js_length(payload) > static_cast<double>(channel::max_json_bytes)) {
      g_variant_builder_clear(&hb);
      return reject_with(ctx, reject, channel::too_large_before + name + channel::too_large_after);
    }
    bool whole = whole_text(payload, &json);
    if (whole && json.size() > channel::max_json_bytes) {
      g_variant_builder_clear(&hb);
      return reject_with(ctx, reject, channel::too_large_before + name + channel::too_large_after);
    }
    if (!whole) {
      g_variant_builder_clear(&hb);
      return reject_with(ctx, reject, damaged);
    }
    if (json.size() >= channel::fd_threshold) {
      data = json.data();
      size = json.size();
    }
  }
  // Large raw bytes go out before they are copied: the call leaves with an empty memory file,
  // which is filled once it has gone.
  int arriving_fd = -1, arriving_progress = -1;
  if (raw && size >= channel::arriving_threshold) {
    int pair[2] = {-1, -1};
    arriving_fd = memory_file_for(size);
    if (arriving_fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      if (arriving_fd >= 0) close(arriving_fd);
      g_variant_builder_clear(&hb);
      return reject_with(ctx, reject, "Vorn could not hand the bytes over.");
    }
    arriving_progress = pair[0];
    fds = g_unix_fd_list_new();
    bool listed = g_unix_fd_list_append(fds, arriving_fd, nullptr) >= 0 && g_unix_fd_list_append(fds, pair[1], nullptr) >= 0;
    close(pair[1]);
    if (!listed) {
      g_object_unref(fds);
      close(arriving_fd);
      close(arriving_progress);
      g_variant_builder_clear(&hb);
      return reject_with(ctx, reject, "Vorn could not hand the bytes over.");
    }
    kind = channel::body_arriving;
    fd_size = size;
  } else if (data && size >= channel::fd_threshold) {
    int fd = sealed_copy(data, size);
    if (fd < 0) {
      g_variant_builder_clear(&hb);
      return reject_with(ctx, reject, "Vorn could not hand the bytes over.");
    }
    fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    kind = raw ? channel::body_fd : channel::body_json_fd;
    fd_size = size;
    if (!raw) json.clear();
  } else if (raw) {
    kind = channel::body_inline;
    inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size ? data : "", size, 1);
  }
  if (!inline_bytes) inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  GVariant* params = g_variant_new(channel::call_build, name.c_str(), kind, json.c_str(), &hb, inline_bytes, fd_size);
  WebKitUserMessage* msg = fds ? webkit_user_message_new_with_fd_list(channel::call_message, params, fds)
                               : webkit_user_message_new(channel::call_message, params);
  if (fds) g_object_unref(fds);

  auto* pending = new Pending{page_id, JSC_CONTEXT(g_object_ref(ctx)), JSC_VALUE(g_object_ref(resolve)),
                              JSC_VALUE(g_object_ref(reject)), arriving_fd};
  webkit_web_page_send_message_to_view(page, msg, nullptr, on_reply, pending);
  // The page's bytes are copied before the call returns, as always: the page may change its
  // buffer as soon as it has its promise.
  if (arriving_fd >= 0) fill_arriving(arriving_fd, arriving_progress, data, size);
}

// __vornNative.onEvent(fn): fn(name, payload) receives the host's events.
void native_on_event(JSCValue* fn, gpointer page_id_ptr) {
  guint64 page_id = GPOINTER_TO_SIZE(page_id_ptr);
  drop_sink(page_id);
  if (jsc_value_is_function(fn)) g_event_sinks[page_id] = JSC_VALUE(g_object_ref(fn));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 page_id = webkit_web_page_get_id(page);
  drop_sink(page_id);
  if (!own_page(webkit_frame_get_uri(frame))) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* obj = jsc_value_new_object(ctx, nullptr, nullptr);
  gpointer id_ptr = GSIZE_TO_POINTER(page_id);
  JSCValue* call = jsc_value_new_function_variadic(ctx, "call", G_CALLBACK(native_call), id_ptr,
                                                   nullptr, G_TYPE_NONE);
  JSCValue* on_event = jsc_value_new_function(ctx, "onEvent", G_CALLBACK(native_on_event), id_ptr,
                                              nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  jsc_value_object_set_property(obj, "call", call);
  jsc_value_object_set_property(obj, "onEvent", on_event);
  jsc_context_set_value(ctx, "__vornNative", obj);
  g_object_unref(call);
  g_object_unref(on_event);
  g_object_unref(obj);
  g_object_unref(ctx);
}

void dispatch_event(guint64 page_id, const char* event, const char* json) {
  auto it = g_event_sinks.find(page_id);
  if (it == g_event_sinks.end()) return;
  JSCValue* fn = JSC_VALUE(g_object_ref(it->second));  // the page may change its sink meanwhile
  JSCContext* ctx = jsc_value_get_context(fn);
  JSCValue* name_v = jsc_value_new_string(ctx, event);
  JSCValue* payload = jsc_value_new_from_json(ctx, json);
  if (!payload) payload = jsc_value_new_null(ctx);
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, name_v, JSC_TYPE_VALUE, payload, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(ctx);
  g_object_unref(name_v);
  g_object_unref(payload);
  g_object_unref(fn);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), channel::event_message) != 0) return FALSE;
  guint64 page_id = webkit_web_page_get_id(page);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!g_event_sinks.count(page_id) || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::event_format)))
    return TRUE;
  const char* event = nullptr;
  const char* json = nullptr;
  g_variant_get(params, "(&s&s)", &event, &json);
  auto arrival = std::make_unique<Arrival>();
  arrival->event = event;
  arrival->json = json;
  g_arrivals[page_id].push_back(std::move(arrival));
  deliver(page_id);
  return TRUE;
}

// The media player loads http only, so its requests for the host's media origin are sent to
// the host's scheme instead. The one request without an Accept header is the player's own check
// of the address, which must stay http to pass; should it ever go out, it meets the view's dead
// proxy. Pages other than the program's own get nothing from those origins.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  for (const auto& [from, to] : g_rewrites) {
    if (std::strncmp(uri, from.c_str(), from.size()) != 0) continue;
    if (!own_page(webkit_web_page_get_uri(page))) return TRUE;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (!headers || !soup_message_headers_get_one(headers, "Accept")) return FALSE;
    webkit_uri_request_set_uri(request, (to + (uri + from.size())).c_str());
    return FALSE;
  }
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  if (!g_rewrites.empty()) g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  g_extension = extension;
  GVariant* data = const_cast<GVariant*>(user_data);
  const char* origin = nullptr;
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("a{sv}")))
    g_variant_lookup(data, "origin", "&s", &origin);
  // Without its origin the channel offers itself to no page at all.
  g_origin = origin ? origin : "";
  if (g_origin.empty()) return;
  GVariant* rewrites = data ? g_variant_lookup_value(data, "rewrites", G_VARIANT_TYPE("a(ss)")) : nullptr;
  if (rewrites) {
    GVariantIter it;
    g_variant_iter_init(&it, rewrites);
    const char *from, *to;
    while (g_variant_iter_next(&it, "(&s&s)", &from, &to)) g_rewrites.emplace_back(from, to);
    g_variant_unref(rewrites);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
