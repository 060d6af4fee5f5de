#include "media_services/h264_decoding.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "media_services/media_services.h"
#include "media_services/openh264_library.h"
#include "platform/files.h"
#include "platform/loaded_library.h"
#include "platform/threads.h"

namespace vorn {

namespace {

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

fw::Reply no_such_decoder() { return fw::Reply::fail(h264_no_such_decoder_text); }

// One decoder's worker: runs its jobs strictly in sequence order, whatever order they arrive in.
void h264_worker(H264Core& core, std::uint32_t id, const std::shared_ptr<JobQueue>& queue) {
  std::uint64_t expected = 0;
  std::map<std::uint64_t, WorkerJob> waiting;
  while (auto job = queue->receive()) {
    auto [at, fresh] = waiting.try_emplace(job->seq, std::move(*job));
    if (!fresh) at->second = std::move(*job);  // the job it replaces answers "no such decoder"
    if (waiting.size() > h264_max_waiting && !waiting.contains(expected)) expected = waiting.begin()->first;
    for (auto next = waiting.find(expected); next != waiting.end(); next = waiting.find(expected)) {
      WorkerJob run = std::move(next->second);
      waiting.erase(next);
      try {
        run.answer.send(run.unit ? decode_access_unit(core, id, run.unit->span(), run.stamp) : flush_decoder(core, id));
      } catch (const std::bad_alloc&) {  // the access unit's memory could not be mapped
        run.answer.send(fw::Reply::fail(platform::SysError{ENOMEM}.text()));
      }
      ++expected;
    }
  }
  queue->receiver_ended();
}

}  // namespace

// ---- answers and the job channel ------------------------------------------------------------

Answer& Answer::operator=(Answer&& o) noexcept {
  if (this != &o) {
    if (to_) to_->reply(no_such_decoder());
    to_ = std::move(o.to_);
  }
  return *this;
}

Answer::~Answer() {
  if (to_) to_->reply(no_such_decoder());
}

void Answer::send(fw::Reply reply) {
  if (!to_) return;
  to_->reply(std::move(reply));
  to_.reset();
}

bool JobQueue::send(WorkerJob&& job) {
  std::lock_guard lock(mu_);
  if (receiver_gone_) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

std::optional<WorkerJob> JobQueue::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
  if (jobs_.empty()) return std::nullopt;
  WorkerJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void JobQueue::receiver_ended() {
  std::deque<WorkerJob> left;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    left.swap(jobs_);
  }
}  // what was left answers "no such decoder"

// ---- the library and its decoders -------------------------------------------------------------

bool openh264_loaded(H264Sessions& sessions) {
  std::lock_guard lock(sessions.core->library.mu);
  return sessions.core->library.create != nullptr;
}

std::string openh264_loaded_release(H264Sessions& sessions) {
  std::lock_guard lock(sessions.core->library.mu);
  return sessions.core->library.release;
}

std::optional<std::string> load_openh264(OpenH264Library& library, const std::string& dir) {
  std::lock_guard lock(library.mu);
  if (library.create) return std::nullopt;
  const std::string load_failed = std::string(h264_load_prefix) + h264_load_failed_text;
  auto bytes = checked_openh264(dir);
  if (!bytes) return load_failed;
  std::string detail;
  void* module = platform::load_library_image("openh264", *bytes, &detail);
  if (!module) return load_failed;
  auto create = reinterpret_cast<openh264::CreateDecoder>(platform::library_symbol(module, openh264::create_name));
  auto destroy = reinterpret_cast<openh264::DestroyDecoder>(platform::library_symbol(module, openh264::destroy_name));
  if (!create || !destroy) {
    platform::unload_library(module);
    return std::string(h264_symbol_failed_text);
  }
  library.module = module;
  library.create = create;
  library.destroy = destroy;
  if (auto version = reinterpret_cast<openh264::GetVersion>(platform::library_symbol(module, openh264::version_name))) {
    openh264::Version v{};
    version(&v);
    library.release = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision);
  }
  return std::nullopt;
}

Opened open_decoder(H264Core& core) {
  std::lock_guard library_lock(core.library.mu);
  if (!core.library.create) return {0, h264_not_loaded_text};
  openh264::Decoder* decoder = nullptr;
  if (core.library.create(&decoder) != 0 || !decoder) return {0, h264_no_decoder_made_text};
  openh264::DecodingParam param{};
  param.reconstruction_file = nullptr;
  param.cpu_load = 0;
  param.target_layer = 255;  // every layer
  param.error_concealment = 0;
  param.parse_only = false;
  param.video = {sizeof(openh264::VideoProperty), 0};
  if (decoder->methods->initialize(decoder, &param) != 0) {
    core.library.destroy(decoder);
    return {0, h264_not_started_text};
  }
  std::lock_guard table_lock(core.decoders.mu);
  std::uint32_t id = core.decoders.next_id.fetch_add(1);
  while (id == 0 || core.decoders.decoders.contains(id)) id = core.decoders.next_id.fetch_add(1);  // after a wrap
  core.decoders.decoders.emplace(id, OpenDecoder{decoder, platform::BytesPool::make(h264_kept_packets)});
  return {id, {}};
}

void close_decoder(H264Sessions& sessions, std::uint32_t id) {
  H264Core& core = *sessions.core;
  openh264::Decoder* decoder = nullptr;
  {
    std::lock_guard lock(core.decoders.mu);
    if (auto it = core.decoders.decoders.find(id); it != core.decoders.decoders.end()) {
      decoder = it->second.decoder;
      core.decoders.decoders.erase(it);
    }
  }
  {
    // Dropping the sending end lets the worker finish what is queued and end.
    std::lock_guard lock(sessions.workers.mu);
    sessions.workers.workers.erase(id);
  }
  if (decoder) {
    std::lock_guard lock(core.library.mu);
    if (core.library.destroy) {
      decoder->methods->uninitialize(decoder);
      core.library.destroy(decoder);
    }
  }
}

// ---- decoding -----------------------------------------------------------------------------

fw::Reply pack_picture(unsigned char* const planes[3], const openh264::BufferInfo& info,
                       platform::BytesPool* packets) {
  if (info.buffer_status != 1 || !planes[0]) return fw::Reply::raw({});
  const int w = std::max(info.system_buffer.width, 0) & ~1;
  const int h = std::max(info.system_buffer.height, 0) & ~1;
  if (w > h264_max_side || h > h264_max_side || std::uint64_t(w) * std::uint64_t(h) > h264_max_picture_pixels)
    return fw::Reply::fail(h264_too_large_text);
  const int luma_stride = info.system_buffer.stride[0], chroma_stride = info.system_buffer.stride[1];
  if (w > 0 && h > 0 && (!planes[1] || !planes[2] || luma_stride < w || chroma_stride < w / 2))
    return fw::Reply::fail(h264_rejected_text);
  const std::size_t y_size = std::size_t(w) * std::size_t(h), c_size = std::size_t(w / 2) * std::size_t(h / 2);
  const std::size_t size = 12 + y_size + 2 * c_size;
  try {
    platform::Bytes out = packets ? packets->take(size) : platform::Bytes::with_capacity(size);
    std::uint8_t* p = out.tail();
    put_u32(p, static_cast<std::uint32_t>(w));
    put_u32(p + 4, static_cast<std::uint32_t>(h));
    put_u32(p + 8, static_cast<std::uint32_t>(info.out_stamp));
    p += 12;
    // Row by row: the decoder's stride padding, and an odd last row or column, stay behind.
    for (int r = 0; r < h; ++r, p += w) std::memcpy(p, planes[0] + std::size_t(r) * luma_stride, std::size_t(w));
    for (int plane = 1; plane <= 2; ++plane)
      for (int r = 0; r < h / 2; ++r, p += w / 2)
        std::memcpy(p, planes[plane] + std::size_t(r) * chroma_stride, std::size_t(w / 2));
    out.commit(size);
    return fw::Reply::raw(std::move(out));
  } catch (const std::bad_alloc&) {
    return fw::Reply::fail(platform::SysError{ENOMEM}.text());
  } catch (const platform::DescriptorsExhausted& e) {
    return fw::Reply::fail(e.what());
  }
}

fw::Reply decode_access_unit(H264Core& core, std::uint32_t id, std::span<const std::uint8_t> unit,
                             std::uint64_t stamp) {
  if (unit.size() > static_cast<std::size_t>(INT_MAX)) return fw::Reply::fail(h264_unit_too_large_text);
  std::lock_guard lock(core.decoders.mu);
  auto it = core.decoders.decoders.find(id);
  if (it == core.decoders.decoders.end()) return no_such_decoder();
  openh264::Decoder* decoder = it->second.decoder;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  openh264::BufferInfo info{};
  info.in_stamp = stamp;
  // The state answered is not looked at: a unit the library cannot decode yet (a film joined
  // between key frames) reports no picture, and decoding goes on with the next.
  decoder->methods->decode_frame_no_delay(decoder, unit.data(), static_cast<int>(unit.size()), planes, &info);
  return pack_picture(planes, info, it->second.packets.get());
}

fw::Reply flush_decoder(H264Core& core, std::uint32_t id) {
  std::lock_guard lock(core.decoders.mu);
  auto it = core.decoders.decoders.find(id);
  if (it == core.decoders.decoders.end()) return no_such_decoder();
  openh264::Decoder* decoder = it->second.decoder;
  int end_of_stream = 1;
  decoder->methods->set_option(decoder, openh264::option_end_of_stream, &end_of_stream);
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  openh264::BufferInfo info{};
  decoder->methods->flush_frame(decoder, planes, &info);
  return pack_picture(planes, info, it->second.packets.get());
}

void send_to_worker(H264Sessions& sessions, std::uint32_t id, std::uint64_t seq,
                    std::optional<platform::Bytes> unit, std::uint64_t stamp, Answer answer) {
  std::shared_ptr<JobSender> sender;
  {
    std::lock_guard workers_lock(sessions.workers.mu);
    if (auto it = sessions.workers.workers.find(id); it != sessions.workers.workers.end()) {
      sender = it->second;
    } else {
      {
        std::lock_guard decoders_lock(sessions.core->decoders.mu);
        if (!sessions.core->decoders.decoders.contains(id)) return answer.send(no_such_decoder());
      }
      auto queue = std::make_shared<JobQueue>();
      try {
        platform::spawn_detached("openh264-" + std::to_string(id),
                                 [core = sessions.core, id, queue] { h264_worker(*core, id, queue); });
      } catch (const std::system_error& e) {
        return answer.send(fw::Reply::fail(platform::SysError{e.code().value()}.text()));
      }
      sender = std::make_shared<JobSender>(queue);
      sessions.workers.workers[id] = sender;
    }
  }
  // A worker that has ended drops the job, which then answers "no such decoder".
  sender->queue->send(WorkerJob{seq, std::move(unit), stamp, std::move(answer)});
}

// ---- commands -----------------------------------------------------------------------------

fw::Reply cmd_h264_open(fw::Call& call, MediaServices& media) {
  return reply_from_blocking(call, [&media] {
    std::string dir = openh264_dir();
    if (!openh264_on(dir)) return fw::Reply::fail(h264_switched_off_text);
    if (!installed_openh264(dir)) {
      FetchResult fetched = fetch_openh264(media.openh264, dir);
      if (!fetched.ok()) return fw::Reply::fail(fetched.error);
    }
    if (auto error = load_openh264(media.h264.core->library, dir)) return fw::Reply::fail(*error);
    Opened opened = open_decoder(*media.h264.core);
    if (!opened.error.empty()) return fw::Reply::fail(opened.error);
    return fw::Reply::json(opened.id);
  });
}

namespace {

fw::Reply decode_or_flush(fw::Call& call, MediaServices& media, std::uint32_t id,
                          std::optional<platform::Bytes> unit, std::uint64_t stamp, std::optional<std::uint64_t> seq) {
  if (seq) {
    send_to_worker(media.h264, id, *seq, std::move(unit), stamp, Answer(std::move(call.responder)));
    return fw::Reply::pending();
  }
  return reply_from_blocking(call, [core = media.h264.core, id, unit = std::move(unit), stamp] {
    return unit ? decode_access_unit(*core, id, unit->span(), stamp) : flush_decoder(*core, id);
  });
}

}  // namespace

fw::Reply cmd_h264_decode(fw::Call& call, MediaServices& media) {
  if (!call.raw) return fw::Reply::fail(h264_not_bytes_text);
  // Only the low 32 bits name the decoder; an absent id is 0, which no decoder has.
  auto id = static_cast<std::uint32_t>(header_number(call, "x-vorn-decoder").value_or(0));
  std::uint64_t stamp = header_number(call, "x-vorn-stamp").value_or(0);
  std::optional<std::uint64_t> seq = header_number(call, "x-vorn-seq");
  return decode_or_flush(call, media, id, std::move(call.body), stamp, seq);
}

fw::Reply cmd_h264_flush(fw::Call& call, MediaServices& media) {
  std::uint32_t id = arg_u32(call, "id");
  std::optional<std::uint64_t> seq = opt_u64(call, "seq");
  return decode_or_flush(call, media, id, std::nullopt, 0, seq);
}

fw::Reply cmd_h264_close(fw::Call& call, MediaServices& media) {
  close_decoder(media.h264, arg_u32(call, "id"));
  return fw::Reply::null();
}

fw::Reply cmd_h264_route(fw::Call&, MediaServices&) { return fw::Reply::json(""); }

}  // namespace vorn
