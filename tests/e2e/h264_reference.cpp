// What Debian's OpenH264 answers for each access unit of a stream, decoded straight through the
// library in one thread, as the page should receive it: one line an answer, in order, the
// SHA-256 of the picture packet (width, height and stamp as u32 little-endian, then the Y, U and
// V planes without padding) or "-" for no picture. The access units are the stream cut at its
// delimiters, and each is stamped with its index; after the last, flushes until no picture.
// Usage: vorn-h264-reference STREAM
#include <openssl/evp.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void answer(unsigned char* planes[3], const SBufferInfo& info) {
  if (info.iBufferStatus != 1 || !planes[0]) {
    std::puts("-");
    return;
  }
  const int w = info.UsrData.sSystemBuffer.iWidth & ~1, h = info.UsrData.sSystemBuffer.iHeight & ~1;
  const int strides[3] = {info.UsrData.sSystemBuffer.iStride[0], info.UsrData.sSystemBuffer.iStride[1],
                          info.UsrData.sSystemBuffer.iStride[1]};
  std::vector<unsigned char> packet;
  put_u32(packet, static_cast<std::uint32_t>(w));
  put_u32(packet, static_cast<std::uint32_t>(h));
  put_u32(packet, static_cast<std::uint32_t>(info.uiOutYuvTimeStamp));
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    for (int r = 0; r < ph; ++r) packet.insert(packet.end(), planes[p] + r * strides[p], planes[p] + r * strides[p] + pw);
  }
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(packet.data(), packet.size(), digest, &n, EVP_sha256(), nullptr);
  for (unsigned char c : digest) std::printf("%02x", c);
  std::puts("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorn-h264-reference STREAM\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> d{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1f) == 9) starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
  starts.push_back(d.size());

  ISVCDecoder* decoder = nullptr;
  if (WelsCreateDecoder(&decoder) != 0 || !decoder) return 1;
  // As the program starts its decoders: all layers, no error concealment.
  SDecodingParam param{};
  param.uiTargetDqLayer = 255;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.size = sizeof(param.sVideoProperty);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (decoder->Initialize(&param) != 0) return 1;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    info.uiInBsTimeStamp = k;
    decoder->DecodeFrameNoDelay(d.data() + starts[k], static_cast<int>(starts[k + 1] - starts[k]), planes, &info);
    answer(planes, info);
  }
  for (;;) {
    int end = 1;
    decoder->SetOption(DECODER_OPTION_END_OF_STREAM, &end);
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->FlushFrame(planes, &info);
    answer(planes, info);
    if (info.iBufferStatus != 1 || !planes[0]) break;
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  return 0;
}
