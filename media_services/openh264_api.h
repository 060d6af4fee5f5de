#pragma once
// The part of Cisco's OpenH264 decoder interface that the program calls, declared here so that
// no header of the library is needed to build or run: the two exports, the decoder object's
// table of methods (a C++ object whose first word points at its method table; each method takes
// the object first), and the records passed in and out, laid out as the library lays them out.
#include <cstdint>

namespace vorn::openh264 {

struct Decoder;

// The output description (the library's SBufferInfo).
struct BufferInfo {
  int buffer_status;            // 1: a picture is ready
  unsigned long long in_stamp;  // set by the caller before decoding
  unsigned long long out_stamp; // set by the library with a picture
  struct {
    int width;
    int height;
    int format;
    int stride[2];  // luma, chroma
  } system_buffer;
  unsigned char* planes[3];  // the library's own copy of the plane pointers
};

struct VideoProperty {
  unsigned int size;
  int bitstream_type;  // 0: AVC
};

// The decoding parameters (the library's SDecodingParam).
struct DecodingParam {
  char* reconstruction_file;
  unsigned int cpu_load;
  unsigned char target_layer;
  int error_concealment;
  bool parse_only;
  VideoProperty video;
};

inline constexpr int option_end_of_stream = 1;

// The decoder's methods in the library's order; the slots the program does not call are only
// placeholders that keep the others in place.
struct DecoderMethods {
  long (*initialize)(Decoder*, const DecodingParam*);                                        // 1
  long (*uninitialize)(Decoder*);                                                            // 2
  void* decode_frame;                                                                        // 3
  int (*decode_frame_no_delay)(Decoder*, const unsigned char*, int, unsigned char**, BufferInfo*);  // 4
  void* decode_frame2;                                                                       // 5
  int (*flush_frame)(Decoder*, unsigned char**, BufferInfo*);                                // 6
  void* decode_parser;                                                                       // 7
  void* decode_frame_ex;                                                                     // 8
  long (*set_option)(Decoder*, int, void*);                                                  // 9
};

struct Decoder {
  const DecoderMethods* methods;
};

// The library's release (the library's OpenH264Version).
struct Version {
  unsigned int major, minor, revision, reserved;
};

using CreateDecoder = long (*)(Decoder**);
using DestroyDecoder = void (*)(Decoder*);
using GetVersion = void (*)(Version*);

inline constexpr const char* create_name = "WelsCreateDecoder";
inline constexpr const char* destroy_name = "WelsDestroyDecoder";
inline constexpr const char* version_name = "WelsGetCodecVersionEx";

}  // namespace vorn::openh264
