#pragma once
// Reading a call's arguments and headers, with the argument-error texts the page shows.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/arguments.h"
#include "framework/channel.h"
#include "platform/percent.h"

namespace vorn {

// Thrown by the readers below; the dispatcher answers its text and the command does not run.
using fw::ArgumentError;
using fw::argument_error_text;

// Required arguments: a missing key, a raw body, or a value of another type is an error.
std::string arg_text(const fw::Call& call, std::string_view key);
// A path: the very bytes the host once gave the page (bytes that are not UTF-8 travel as the
// lone surrogates U+DC80..U+DCFF and come back here as those bytes). A NUL is an error.
std::string arg_path(const fw::Call& call, std::string_view key);
std::uint64_t arg_u64(const fw::Call& call, std::string_view key);
std::uint32_t arg_u32(const fw::Call& call, std::string_view key);
bool arg_bool(const fw::Call& call, std::string_view key);
double arg_f64(const fw::Call& call, std::string_view key);  // any JSON number
std::vector<std::uint8_t> arg_bytes(const fw::Call& call, std::string_view key);
std::vector<std::string> arg_text_list(const fw::Call& call, std::string_view key);  // an array of texts
const fw::Json& arg_json(const fw::Call& call, std::string_view key);  // any value, null included
// Optional arguments: absent or null gives nothing.
std::optional<std::string> opt_text(const fw::Call& call, std::string_view key);
std::optional<std::string> opt_path(const fw::Call& call, std::string_view key);
std::optional<std::uint64_t> opt_u64(const fw::Call& call, std::string_view key);
std::optional<bool> opt_bool(const fw::Call& call, std::string_view key);
std::optional<double> opt_f64(const fw::Call& call, std::string_view key);
const fw::Json* opt_json(const fw::Call& call, std::string_view key);

// Checks a value against a type, answering the JSON reader's description of a mismatch
// (empty when it fits). Exposed for records that commands read member by member.
using fw::mismatch_bool;
using fw::mismatch_bytes;
using fw::mismatch_path;
using fw::mismatch_text;
using fw::mismatch_u64;
using fw::mismatch_array;
using fw::mismatch_type;
// A signed 64-bit integer; a number with a fraction is refused.
std::string mismatch_i64(const fw::Json& v);
// Throws the call's argument error for `key` when `mismatch` is not empty.
void check_argument(const fw::Call& call, std::string_view key, const std::string& mismatch);

// A record of two members that may also come as an array of exactly those two, in order
// ({size, png} or [size, png]); unknown members are ignored. Answers the reader's description of
// a record of the wrong form (empty when it fits) and points at the two members.
std::string two_member_record(const fw::Json& v, std::string_view record, std::string_view first_key,
                              std::string_view second_key, const fw::Json** first, const fw::Json** second);

// Headers of raw-body calls.
std::optional<std::string> header_text(const fw::Call& call, std::string_view name);
// A percent-encoded name header: the decoded bytes as they are, not read as UTF-8 (a file name
// need not be). Nothing when the header is absent or not visible ASCII.
std::optional<std::string> header_bytes(const fw::Call& call, std::string_view name);
// The same for a path, which holds no NUL: nothing when it decodes to one.
std::optional<std::string> header_path(const fw::Call& call, std::string_view name);
std::optional<std::uint64_t> header_number(const fw::Call& call, std::string_view name);
// Decoded bytes read as UTF-8 (invalid sequences replaced), and the decoded bytes themselves.
std::string percent_decode(std::string_view text);
using platform::percent_decode_bytes;
std::optional<std::uint64_t> parse_u64(std::string_view text);
// A header value's characters: tab and printable ASCII.
bool visible_ascii(std::string_view value);

}  // namespace vorn
