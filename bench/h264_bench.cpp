// Decodes one H.264 stream (Annex B, an access unit delimiter before each unit) with an OpenH264
// library, once, and prints the pictures, then the wall, user and system seconds of the decoding
// alone (bench/h264_bench.py times the whole process too):
//   plain      a loop in one thread straight over the library: decode, look at the answer
//   reference  the same loop, each picture also made into the packet the page receives, in
//              buffers used again and again
//   sequenced  the h264_decode command as the page calls it, a sequence number on each request
//              and four requests in flight, then h264_flush until no picture comes; every
//              picture answered as a packet, and let go of once answered
// Usage: bench_h264 plain|reference|sequenced LIBRARY STREAM
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "host/command_table.h"
#include "host/host_state.h"
#include "media_services/media_services.h"
#include "platform/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::span<const std::uint8_t>> access_units(const std::vector<std::uint8_t>& d) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 9)
      starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
  starts.push_back(d.size());
  std::vector<std::span<const std::uint8_t>> units;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) units.emplace_back(d.data() + starts[k], starts[k + 1] - starts[k]);
  return units;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_h264: %s\n", what.c_str());
  std::exit(1);
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The plain loop: the library's own calls, and with `packets` each picture packed as it is
// answered, in the pool's buffers.
std::size_t plain(vorn::H264Core& core, const std::vector<std::span<const std::uint8_t>>& units, bool packets) {
  vorn::Opened opened = vorn::open_decoder(core);
  if (!opened.error.empty()) fail(opened.error);
  vorn::openh264::Decoder* d = core.decoders.decoders.at(opened.id).decoder;
  auto pool = platform::BytesPool::make(vorn::h264_kept_packets);
  std::size_t pictures = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned char* planes[3] = {};
    vorn::openh264::BufferInfo info{};
    info.in_stamp = i;
    d->methods->decode_frame_no_delay(d, units[i].data(), static_cast<int>(units[i].size()), planes, &info);
    if (info.buffer_status == 1 && planes[0]) ++pictures;
    if (packets) vorn::pack_picture(planes, info, pool.get());
  }
  for (;;) {
    int end = 1;
    d->methods->set_option(d, vorn::openh264::option_end_of_stream, &end);
    unsigned char* planes[3] = {};
    vorn::openh264::BufferInfo info{};
    d->methods->flush_frame(d, planes, &info);
    if (info.buffer_status != 1 || !planes[0]) break;
    ++pictures;
    if (packets) vorn::pack_picture(planes, info, pool.get());
  }
  return pictures;
}

// The page's way: h264_decode with sequence numbers, four in flight, then h264_flush.
std::size_t sequenced(vorn::HostState& state, const std::vector<std::span<const std::uint8_t>>& units) {
  vorn::Opened opened = vorn::open_decoder(*state.media.h264.core);
  if (!opened.error.empty()) fail(opened.error);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t in_flight = 0, pictures = 0, last_size = 0;
  std::string error;
  // Answers leave the worker at once, as the program's channel posts them to the main thread;
  // this thread lets them go.
  std::vector<fw::Reply> answered;
  auto call = [&](const char* name, fw::Call c) {
    c.name = name;
    c.responder = std::make_shared<fw::Responder>([&](fw::Reply&& r) {
      std::lock_guard lock(mu);
      if (r.kind == fw::Reply::Kind::error) error = r.error;
      last_size = r.bytes.size();
      if (last_size >= 12) ++pictures;
      answered.push_back(std::move(r));
      --in_flight;
      cv.notify_all();
    });
    {
      std::lock_guard lock(mu);
      ++in_flight;
    }
    vorn::run_command(*vorn::find_command(name), c, state);
  };
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::vector<fw::Reply> done;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return in_flight < 4; });
      done.swap(answered);
    }
    done.clear();
    fw::Call c;
    c.raw = true;
    c.body = platform::Bytes::copy_of(units[i]);
    c.headers = {{"x-vorn-decoder", std::to_string(opened.id)}, {"x-vorn-stamp", std::to_string(i)},
                 {"x-vorn-seq", std::to_string(seq++)}};
    call("h264_decode", std::move(c));
  }
  for (;;) {
    fw::Call c;
    c.args = {{"id", opened.id}, {"seq", seq++}};
    call("h264_flush", std::move(c));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_flight == 0; });
    if (last_size < 12) break;
  }
  if (!error.empty()) fail(error);
  return pictures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_h264 plain|reference|sequenced LIBRARY STREAM\n");
    return 2;
  }
  std::string mode = argv[1];
  auto library = read_file(argv[2]);
  setenv("VORN_OPENH264_SHA256", platform::sha256_hex(library).c_str(), 1);
  // The library is loaded only from a folder of this user's own, as the program keeps it.
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("vorn-bench-h264-" + std::to_string(getpid())) / "openh264";
  fs::create_directories(folder);
  fs::permissions(folder.parent_path(), fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder / "library.so", std::ios::binary).write(reinterpret_cast<const char*>(library.data()),
                                                                 static_cast<std::streamsize>(library.size()));
  setenv("VORN_OPENH264_FILE", "library.so", 1);
  vorn::HostState state;
  auto loaded = vorn::load_openh264(state.media.h264.core->library, folder.string());
  fs::remove_all(folder.parent_path());
  if (loaded) fail(*loaded);
  auto stream = read_file(argv[3]);
  auto units = access_units(stream);

  if (mode != "plain" && mode != "reference" && mode != "sequenced") fail("no mode " + mode);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  std::size_t pictures = mode == "sequenced" ? sequenced(state, units)
                                             : plain(*state.media.h264.core, units, mode == "reference");
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  std::printf("%zu %.6f %.6f %.6f\n", pictures, wall, seconds(after.ru_utime) - seconds(before.ru_utime),
              seconds(after.ru_stime) - seconds(before.ru_stime));
  return 0;
}
