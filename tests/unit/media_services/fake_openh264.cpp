// A stand-in for Cisco's OpenH264 decoder library, built against the library's own header so
// that the program's declarations of the interface are checked against the real ones. It
// records every call, and counts any decode or flush that overlaps another.
//
// An access unit is a line of text telling the stand-in what to report:
//   "pic W H"       a W × H picture now (stamp carried through)
//   "hold W H"      no picture now; a W × H picture comes out of the next flush
//   "none"          no picture, all well
//   "pending"       no picture, the frame-pending state
//   "reject"        no picture, a bitstream error
//   "huge"          a picture of 100000 × 100000 whose planes are far smaller
//   "nochroma W H"  a picture without U and V planes
//   "stride W H L C" a W × H picture laid out with luma stride L and chroma stride C, which
//                   may be narrower than the picture, as a faulty library might report them
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex log_mu;
std::string log_text;
std::string failing;  // "create", "null" or "init"
std::atomic<int> overlaps{0};
std::atomic<int> busy{0};
int made = 0;

void note(const std::string& line) {
  std::lock_guard lock(log_mu);
  log_text += line + "\n";
}

struct Picture {
  int width = 0, height = 0;
  int luma_stride = 0, chroma_stride = 0;
  std::vector<unsigned char> y, u, v;
};

// The bytes of plane p at row r, column c, as the test expects them.
unsigned char sample(int p, int r, int c, unsigned long long stamp) {
  return static_cast<unsigned char>((p * 71 + r * 3 + c * 5 + static_cast<int>(stamp)) & 0xFF);
}

class FakeDecoder : public ISVCDecoder {
 public:
  explicit FakeDecoder(int n) : n_(n) {}

  long EXTAPI Initialize(const SDecodingParam* p) override {
    std::ostringstream s;
    s << "init " << n_ << " file=" << (p->pFileNameRestructed ? "set" : "null") << " cpu=" << p->uiCpuLoad
      << " layer=" << int(p->uiTargetDqLayer) << " ec=" << int(p->eEcActiveIdc) << " parse=" << p->bParseOnly
      << " size=" << p->sVideoProperty.size << " type=" << int(p->sVideoProperty.eVideoBsType);
    note(s.str());
    std::lock_guard lock(log_mu);
    return failing == "init" ? 1 : 0;
  }
  long EXTAPI Uninitialize() override {
    note("uninit " + std::to_string(n_));
    return 0;
  }
  DECODING_STATE EXTAPI DecodeFrame(const unsigned char*, const int, unsigned char**, int*, int&, int&) override {
    note("wrong method: DecodeFrame");
    return dsInvalidArgument;
  }
  DECODING_STATE EXTAPI DecodeFrameNoDelay(const unsigned char* src, const int len, unsigned char** dst,
                                            SBufferInfo* info) override {
    Enter enter;
    std::string unit(reinterpret_cast<const char*>(src), static_cast<std::size_t>(len));
    note("decode " + std::to_string(n_) + " " + std::to_string(info->uiInBsTimeStamp) + " " + unit);
    std::istringstream in(unit);
    std::string what;
    int w = 0, h = 0;
    in >> what >> w >> h;
    if (what == "stride") {
      int luma = 0, chroma = 0;
      in >> luma >> chroma;
      make(current_, w, h, info->uiInBsTimeStamp, luma, chroma);
      report(current_, dst, info, info->uiInBsTimeStamp);
      return dsErrorFree;
    }
    if (what == "pic" || what == "nochroma") {
      make(current_, w, h, info->uiInBsTimeStamp);
      report(current_, dst, info, info->uiInBsTimeStamp);
      if (what == "nochroma") dst[1] = dst[2] = info->pDst[1] = info->pDst[2] = nullptr;
      return dsErrorFree;
    }
    if (what == "hold") {
      make(held_, w, h, info->uiInBsTimeStamp);
      held_stamp_ = info->uiInBsTimeStamp;
      has_held_ = true;
      return dsErrorFree;
    }
    if (what == "huge") {
      make(current_, 16, 16, 0);
      report(current_, dst, info, info->uiInBsTimeStamp);
      info->UsrData.sSystemBuffer.iWidth = info->UsrData.sSystemBuffer.iHeight = 100000;
      return dsErrorFree;
    }
    if (what == "pending") return dsFramePending;
    if (what == "reject") return dsBitstreamError;
    return dsErrorFree;
  }
  DECODING_STATE EXTAPI DecodeFrame2(const unsigned char*, const int, unsigned char**, SBufferInfo*) override {
    note("wrong method: DecodeFrame2");
    return dsInvalidArgument;
  }
  DECODING_STATE EXTAPI FlushFrame(unsigned char** dst, SBufferInfo* info) override {
    Enter enter;
    note("flush " + std::to_string(n_));
    if (!has_held_) return dsErrorFree;
    has_held_ = false;
    current_ = held_;
    report(current_, dst, info, held_stamp_);
    return dsErrorFree;
  }
  DECODING_STATE EXTAPI DecodeParser(const unsigned char*, const int, SParserBsInfo*) override {
    note("wrong method: DecodeParser");
    return dsInvalidArgument;
  }
  DECODING_STATE EXTAPI DecodeFrameEx(const unsigned char*, const int, unsigned char*, int, int&, int&, int&,
                                       int&) override {
    note("wrong method: DecodeFrameEx");
    return dsInvalidArgument;
  }
  long EXTAPI SetOption(DECODER_OPTION option, void* value) override {
    note("option " + std::to_string(n_) + " " + std::to_string(int(option)) + " " +
         std::to_string(*static_cast<int*>(value)));
    return 0;
  }
  long EXTAPI GetOption(DECODER_OPTION, void*) override {
    note("wrong method: GetOption");
    return 1;
  }

  int n_;

 private:
  // Marks a decode or flush as running; a second one at the same time, on any decoder, is an
  // overlap. The short pause gives an overlap the time to happen.
  struct Enter {
    Enter() {
      if (busy.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~Enter() { busy.fetch_sub(1); }
  };

  // Strides of 0 are the library's usual ones. A plane holds at least a whole row per row, so
  // that reading it with narrower strides stays inside it.
  static void make(Picture& p, int w, int h, unsigned long long stamp, int ls = 0, int cs = 0) {
    p.width = w;
    p.height = h;
    if (ls == 0) ls = w + 32;
    if (cs == 0) cs = (w + 1) / 2 + 16;
    p.luma_stride = ls;
    p.chroma_stride = cs;
    int ch = (h + 1) / 2;
    p.y.assign(std::size_t(std::max(ls, w)) * h, 0xEE);  // stride padding shows up if anyone copies it
    p.u.assign(std::size_t(std::max(cs, (w + 1) / 2)) * ch, 0xEE);
    p.v.assign(p.u.size(), 0xEE);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) p.y[std::size_t(r) * ls + c] = sample(0, r, c, stamp);
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < (w + 1) / 2; ++c) {
        p.u[std::size_t(r) * cs + c] = sample(1, r, c, stamp);
        p.v[std::size_t(r) * cs + c] = sample(2, r, c, stamp);
      }
  }
  static void report(Picture& p, unsigned char** dst, SBufferInfo* info, unsigned long long stamp) {
    dst[0] = info->pDst[0] = p.y.data();
    dst[1] = info->pDst[1] = p.u.data();
    dst[2] = info->pDst[2] = p.v.data();
    info->iBufferStatus = 1;
    info->uiOutYuvTimeStamp = stamp;
    info->UsrData.sSystemBuffer.iWidth = p.width;
    info->UsrData.sSystemBuffer.iHeight = p.height;
    info->UsrData.sSystemBuffer.iFormat = videoFormatI420;
    info->UsrData.sSystemBuffer.iStride[0] = p.luma_stride;
    info->UsrData.sSystemBuffer.iStride[1] = p.chroma_stride;
  }

  Picture current_, held_;
  unsigned long long held_stamp_ = 0;
  bool has_held_ = false;
};

}  // namespace

extern "C" {

long WelsCreateDecoder(ISVCDecoder** out) {
  std::lock_guard lock(log_mu);
  log_text += "create\n";
  if (failing == "create") return 1;
  if (failing == "null") {
    *out = nullptr;
    return 0;
  }
  *out = new FakeDecoder(++made);
  return 0;
}

#ifndef FAKE_WITHOUT_DESTROY
void WelsDestroyDecoder(ISVCDecoder* decoder) {
  note("destroy " + std::to_string(static_cast<FakeDecoder*>(decoder)->n_));
  delete decoder;
}
#endif

// A release no real library has, so that a test sees which library answered.
void WelsGetCodecVersionEx(OpenH264Version* version) { *version = {9, 8, 7, 0}; }

// The test's handles on the stand-in.
// The log so far, in memory of the caller's to free. (No thread-local copy: the leak checker of
// the sanitized build misreads the thread-local storage of a library loaded and closed again.)
__attribute__((visibility("default"))) char* fake_log() {
  std::lock_guard lock(log_mu);
  return strdup(log_text.c_str());
}
__attribute__((visibility("default"))) void fake_fail(const char* what) {
  std::lock_guard lock(log_mu);
  failing = what;
}
__attribute__((visibility("default"))) int fake_overlaps() { return overlaps.load(); }
__attribute__((visibility("default"))) unsigned char fake_sample(int p, int r, int c, unsigned long long stamp) {
  return sample(p, r, c, stamp);
}
}
