#pragma once
// H.264 decoding sessions: decoders of the downloaded OpenH264 library, fed one access unit at a
// time and answering each picture as a PicturePacket; requests that carry a sequence number run
// strictly in the page's order on a worker thread of their decoder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "framework/channel.h"
#include "media_services/openh264_api.h"
#include "platform/bytes.h"

namespace vorn {

struct MediaServices;

inline constexpr const char* h264_switched_off_text = "OpenH264 is switched off.";
inline constexpr const char* h264_load_prefix = "OpenH264 would not load: ";
inline constexpr const char* h264_load_failed_text = "LoadLibraryExW failed";
inline constexpr const char* h264_symbol_failed_text = "GetProcAddress failed";
inline constexpr const char* h264_not_loaded_text = "OpenH264 is not loaded";
inline constexpr const char* h264_no_decoder_made_text = "OpenH264 would not make a decoder";
inline constexpr const char* h264_not_started_text = "OpenH264 would not start";
inline constexpr const char* h264_not_bytes_text = "an access unit is sent as bytes";
inline constexpr const char* h264_no_such_decoder_text = "no such decoder";
// A picture the library reports but describes without planes or with rows shorter than the
// picture: it cannot be read safely.
inline constexpr const char* h264_rejected_text = "OpenH264 could not decode this part of the film.";
inline constexpr const char* h264_too_large_text = "The film's pictures are larger than H.264 allows.";
inline constexpr const char* h264_unit_too_large_text = "an access unit is too large";

// H.264's largest picture (level 6.2: 139,264 macroblocks of 16 × 16) and side; the library's
// answers beyond them are not trusted.
inline constexpr std::uint64_t h264_max_picture_pixels = 139'264ull * 256;
inline constexpr int h264_max_side = 16'384;
// More waiting jobs than this and a missing sequence number is given up on.
inline constexpr std::size_t h264_max_waiting = 48;

// The process's one loaded library; once filled it stays filled and loaded.
struct OpenH264Library {
  std::mutex mu;
  void* module = nullptr;
  openh264::CreateDecoder create = nullptr;
  openh264::DestroyDecoder destroy = nullptr;
  std::string release;  // as the library tells it ("2.6.0"); empty when it does not
};

// A decoder and the buffers its picture packets are made in.
struct OpenDecoder {
  openh264::Decoder* decoder = nullptr;
  std::shared_ptr<platform::BytesPool> packets;
};

// Packet buffers kept per decoder: the page has up to four answers in flight, one more is being
// read and one filled.
inline constexpr std::size_t h264_kept_packets = 6;

struct DecoderTable {
  // Held through every decode and flush: one runs at a time, and a decoder leaves the table
  // (to be destroyed) only between them.
  std::mutex mu;
  std::map<std::uint32_t, OpenDecoder> decoders;
  std::atomic<std::uint32_t> next_id{1};
};

// Where a job's one answer goes. Dropped without an answer (the job was discarded, or its
// worker ended), it answers "no such decoder".
class Answer {
 public:
  explicit Answer(std::shared_ptr<fw::Responder> to) : to_(std::move(to)) {}
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&& o) noexcept;
  ~Answer();
  void send(fw::Reply reply);

 private:
  std::shared_ptr<fw::Responder> to_;
};

struct WorkerJob {
  std::uint64_t seq = 0;
  std::optional<platform::Bytes> unit;  // none: a flush
  std::uint64_t stamp = 0;
  Answer answer;
};

// A worker's job channel: unbounded, first in first out, any number of senders, one receiver.
// It closes when the last sender is dropped; jobs sent before still reach the worker.
class JobQueue {
 public:
  bool send(WorkerJob&& job);  // false when the worker has ended (the job is dropped)
  std::optional<WorkerJob> receive();  // none once closed and empty
  void close();
  void receiver_ended();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WorkerJob> jobs_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

struct JobSender {
  explicit JobSender(std::shared_ptr<JobQueue> q) : queue(std::move(q)) {}
  JobSender(const JobSender&) = delete;
  JobSender& operator=(const JobSender&) = delete;
  std::shared_ptr<JobQueue> queue;
  ~JobSender() {
    if (queue) queue->close();
  }
};

struct WorkerTable {
  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<JobSender>> workers;
};

// The library and the decoders, shared with the worker threads, which may outlive a caller.
struct H264Core {
  OpenH264Library library;
  DecoderTable decoders;
};

struct H264Sessions {
  std::shared_ptr<H264Core> core = std::make_shared<H264Core>();
  WorkerTable workers;  // lock order: WorkerTable, then DecoderTable
};

bool openh264_loaded(H264Sessions& sessions);
// The loaded library's release; empty when none is loaded or it does not tell.
std::string openh264_loaded_release(H264Sessions& sessions);

// Loads the library installed in the OpenH264 folder `dir` into the record unless it is filled;
// the error text otherwise. The bytes that are read and checked (checked_openh264) are the
// bytes loaded, from a sealed copy in memory: the file may change afterwards, they do not.
std::optional<std::string> load_openh264(OpenH264Library& library, const std::string& dir);
// Makes and starts a decoder and gives it the next id; the id, or the error text.
struct Opened {
  std::uint32_t id = 0;
  std::string error;
};
Opened open_decoder(H264Core& core);
void close_decoder(H264Sessions& sessions, std::uint32_t id);

// One access unit, or a flush, of a decoder; the answer as the page receives it.
fw::Reply decode_access_unit(H264Core& core, std::uint32_t id, std::span<const std::uint8_t> unit,
                             std::uint64_t stamp);
fw::Reply flush_decoder(H264Core& core, std::uint32_t id);
// The picture the library reported, as a PicturePacket (empty when there is none).
// The packet is made in a buffer of `packets` when it is given.
fw::Reply pack_picture(unsigned char* const planes[3], const openh264::BufferInfo& info,
                       platform::BytesPool* packets = nullptr);

// Hands a job to the decoder's worker, starting the worker on the first one. The answer goes to
// `answer` from the worker; a failure here is answered at once.
void send_to_worker(H264Sessions& sessions, std::uint32_t id, std::uint64_t seq,
                    std::optional<platform::Bytes> unit, std::uint64_t stamp, Answer answer);

fw::Reply cmd_h264_open(fw::Call& call, MediaServices& media);
fw::Reply cmd_h264_decode(fw::Call& call, MediaServices& media);
fw::Reply cmd_h264_flush(fw::Call& call, MediaServices& media);
fw::Reply cmd_h264_close(fw::Call& call, MediaServices& media);
fw::Reply cmd_h264_route(fw::Call& call, MediaServices& media);

}  // namespace vorn
