#pragma once
// The messages between the view and the web-process side of the command channel.
//
//   call   "vorn-call"   (s name, y body kind, s json, a(ss) headers, ay inline bytes, t fd size)
//   reply  "vorn-reply"  (y reply kind, s json or error text, ay head bytes, t fd offset, t fd length)
//   event  "vorn-event"  (s event name, s json payload)
//
// Bulk bytes of a call travel as a sealed memory file in the message's descriptor list, or, for
// large raw bodies, as a memory file still being filled (see body_arriving). A reply
// of bytes is its head followed by `length` bytes of the descriptor it carries (if any) from
// `offset`: a sealed memory file, or the very file being read, which the page's process reads
// straight into its own buffer. A reply's memory file that the host fills again once it has been
// read comes with a second descriptor, a socket end that the web process closes as soon as it has read the bytes.

namespace channel {

inline constexpr const char* call_message = "vorn-call";
inline constexpr const char* reply_message = "vorn-reply";
inline constexpr const char* event_message = "vorn-event";
inline constexpr const char* call_format = "(sysa(ss)ayt)";
inline constexpr const char* reply_format = "(ysaytt)";
inline constexpr const char* event_format = "(ss)";
// The same, for building a message from a header builder and a ready byte array.
inline constexpr const char* call_build = "(sysa(ss)@ayt)";
inline constexpr const char* reply_build = "(ys@aytt)";

// body_json_fd: the arguments' JSON text in a sealed memory file of `fd size` bytes.
// body_arriving: raw bytes that the web process writes into a memory file (the first descriptor,
// from its start) after the call has gone, telling how many are there so far on a socket (the
// second: an unsigned 64-bit count after each stretch) and closing it when done; the host takes
// them in as they come. They are whole once the count reaches `fd size`. Once the reply has come,
// a memory file that the host has not sealed is the web process's again, to fill for a later call.
enum BodyKind : unsigned char { body_json = 0, body_inline = 1, body_fd = 2, body_json_fd = 3, body_arriving = 4 };
// reply_json_fd: the JSON text in a sealed memory file, `fd length` bytes followed by a NUL.
enum ReplyKind : unsigned char { reply_json = 0, reply_bytes = 1, reply_json_fd = 2, reply_error = 3 };

// Bodies, and JSON replies, from this size on go as a memory file rather than inside the message.
inline constexpr unsigned long fd_threshold = 256 * 1024;
// Raw bodies from this size on are sent arriving, in stretches of this size, so that the host's
// copy of one stretch runs beside the web process's copy of the next.
inline constexpr unsigned long arriving_threshold = 4ul * 1024 * 1024;
inline constexpr unsigned long arriving_stretch = 1ul * 1024 * 1024;

// A call's JSON arguments are refused above this size, before anyone reads them whole.
inline constexpr unsigned long max_json_bytes = 256ul * 1024 * 1024;
// "The call to {name} is larger than 256 MiB, more than Vorn reads in one call."
inline constexpr const char* too_large_before = "The call to ";
inline constexpr const char* too_large_after = " is larger than 256 MiB, more than Vorn reads in one call.";
// "The call to {name} arrived damaged."
inline constexpr const char* damaged_before = "The call to ";
inline constexpr const char* damaged_after = " arrived damaged.";

}  // namespace channel
