#include "cast/live_store.h"

#include <atomic>

#include "cast/token.h"
#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "commands/scratch_files.h"
#include "platform/file_writing.h"
#include "platform/private_folder.h"
#include "platform/safe_names.h"

namespace cast {

using Clock = std::chrono::steady_clock;

bool valid_piece_name(std::string_view name) { return platform::is_safe_file_name(name, max_piece_name); }

std::optional<std::string> find_piece(LiveStore& store, const std::string& name) {
  std::lock_guard lock(store.pieces_mu);
  auto it = store.pieces.find(name);
  if (it == store.pieces.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> wait_for_piece(LiveStore& store, const std::string& name, double seconds, StopFlag& stop) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::unique_lock lock(store.pieces_mu);
  for (;;) {
    if (auto it = store.pieces.find(name); it != store.pieces.end()) return it->second;
    if (store.closed || stop.is_set() || Clock::now() >= deadline) return std::nullopt;
    {
      std::lock_guard wanted(store.wanted_mu);
      store.wanted.emplace(name, Clock::now());
    }
    // The stop flag has no way to wake us: look at it again at least every 250 ms.
    store.changed.wait_for(lock, std::chrono::milliseconds(250));
  }
}

void close_live_store(LiveStore& store) {
  {
    std::lock_guard lock(store.pieces_mu);
    store.closed = true;
  }
  store.changed.notify_all();
  platform::remove_tree(store.folder);
}

std::optional<std::string> put_piece(LiveStore& store, const std::string& name, const platform::Bytes& bytes) {
  // Staging names start with a dot, which no piece name may, and carry a number of their own,
  // so that neither a piece nor a second put of the same name can meet a half-written file.
  static std::atomic<std::uint64_t> staging_number{0};
  std::string staging = platform::join_path(store.folder, "." + name + "." + std::to_string(++staging_number) + ".part");
  std::string path = platform::join_path(store.folder, name);
  platform::SysError err;
  {
    auto file = platform::WriteFile::open(staging, platform::WriteFile::Mode::truncate, &err);
    if (!file) return err.text();
    if (!file->write_bytes(bytes, &err)) {
      platform::remove_file(staging);
      return err.text();
    }
  }
  if (!platform::rename_replacing(staging, path, &err)) {
    platform::remove_file(staging);
    return err.text();
  }
  {
    std::lock_guard lock(store.pieces_mu);
    store.pieces[name] = path;
  }
  store.changed.notify_all();
  return std::nullopt;
}

fw::Reply cmd_cast_live_open(fw::Call& call, LiveSlot& slot) {
  std::uint32_t segments = vorn::arg_u32(call, "segments");
  std::uint32_t first = vorn::arg_u32(call, "first");
  bool audio_only = vorn::arg_bool(call, "audioOnly");
  auto store = std::make_shared<LiveStore>();
  store->segments = segments;
  store->first = first;
  store->audio_only = audio_only;
  platform::SysError err;
  // The scratch folder's name is known once it is made (another user may hold the usual one).
  if (!vorn::ensure_scratch_dir(&err)) return fw::Reply::fail(err.text());
  store->folder = platform::join_path(vorn::scratch_dir(), "cast-" + random_token());
  if (!platform::make_private_folder(store->folder, &err)) return fw::Reply::fail(err.text());
  std::shared_ptr<LiveStore> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::exchange(slot.store, store);
  }
  if (old) close_live_store(*old);
  return fw::Reply::null();
}

fw::Reply cmd_cast_live_put(fw::Call& call, LiveSlot& slot) {
  if (!call.raw) return fw::Reply::fail(no_live_bytes_text);
  // The piece name is taken as sent: it is checked, never decoded.
  const std::string* header = call.header("x-vorn-name");
  if (!header || !vorn::visible_ascii(*header)) return fw::Reply::fail(no_live_name_text);
  std::string name = *header;
  auto body = std::make_shared<platform::Bytes>(std::move(call.body));
  return vorn::reply_from_blocking(call, [&slot, name, body] {
    std::shared_ptr<LiveStore> store = slot.current();
    if (!store) return fw::Reply::fail(no_live_store_text);
    if (!valid_piece_name(name)) return fw::Reply::fail(bad_piece_name_text);
    if (auto error = put_piece(*store, name, *body)) return fw::Reply::fail(*error);
    return fw::Reply::null();
  });
}

fw::Reply cmd_cast_live_wanted(fw::Call&, LiveSlot& slot) {
  std::lock_guard slot_lock(slot.mu);
  if (!slot.store) return fw::Reply::null();
  LiveStore& store = *slot.store;
  std::optional<std::pair<std::string, Clock::time_point>> wanted;
  {
    std::lock_guard lock(store.wanted_mu);
    wanted = store.wanted;
  }
  if (!wanted) return fw::Reply::null();
  {
    std::lock_guard lock(store.pieces_mu);
    if (store.pieces.count(wanted->first)) return fw::Reply::null();
  }
  if (Clock::now() - wanted->second > wanted_freshness) return fw::Reply::null();
  return fw::Reply::json(wanted->first);
}

fw::Reply cmd_cast_live_close(fw::Call&, LiveSlot& slot) {
  std::shared_ptr<LiveStore> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::move(slot.store);
  }
  if (old) close_live_store(*old);
  return fw::Reply::null();
}

}  // namespace cast
