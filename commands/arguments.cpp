/*
 * Adapts the framework's argument readers to a call: args_of packs the call's arguments, raw body
 * and name into fw::Args, and most readers just forward to their fw counterparts with it. A few
 * readers are built here from the framework's mismatch checks and check_argument: a list of texts,
 * an optional f64, the i64 check and the two-member record. Header readers look the name up
 * lower-cased, refuse values with characters other than tab and printable ASCII, then
 * percent-decode them or parse them as unsigned decimals.
 */
#include "commands/arguments.h"

#include <limits>

#include "commands/text.h"

namespace vorn {

std::string two_member_record(const fw::Json& v, std::string_view record, std::string_view first_key,
                              std::string_view second_key, const fw::Json** first, const fw::Json** second) {
  if (v.is_object()) {
    // Keys are checked in order, so an object missing both members reports first_key. The
    // out-pointers are set only when the record fits.
    for (std::string_view key : {first_key, second_key})
      if (!v.contains(std::string(key))) return "missing field `" + std::string(key) + "`";
    *first = &v[std::string(first_key)];
    *second = &v[std::string(second_key)];
    return {};
  }
  if (v.is_array()) {
    // Example: a three-element array gives "invalid length 3, expected struct <record> with 2
    // elements".
    if (v.size() != 2)
      return "invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record) +
             " with 2 elements";
    *first = &v[0];
    *second = &v[1];
    return {};
  }
  return fw::mismatch_type(v, "struct " + std::string(record));
}

static fw::Args args_of(const fw::Call& call) { return {call.args, call.raw, call.name}; }

std::string arg_text(const fw::Call& call, std::string_view key) { return fw::arg_text(args_of(call), key); }
std::string arg_path(const fw::Call& call, std::string_view key) { return fw::arg_path(args_of(call), key); }
std::uint64_t arg_u64(const fw::Call& call, std::string_view key) { return fw::arg_u64(args_of(call), key); }
std::uint32_t arg_u32(const fw::Call& call, std::string_view key) { return fw::arg_u32(args_of(call), key); }
bool arg_bool(const fw::Call& call, std::string_view key) { return fw::arg_bool(args_of(call), key); }
std::vector<std::uint8_t> arg_bytes(const fw::Call& call, std::string_view key) {
  return fw::arg_bytes(args_of(call), key);
}
std::vector<std::string> arg_text_list(const fw::Call& call, std::string_view key) {
  fw::Args args = args_of(call);
  const fw::Json& v = fw::arg_json(args, key);
  std::string mismatch = fw::mismatch_array(v);
  // The first element that is not a text stops the scan. check_argument then throws, so the loop
  // below sees only an array of texts and get_ref cannot fail.
  if (mismatch.empty())
    for (const auto& e : v)
      if (mismatch = fw::mismatch_text(e); !mismatch.empty()) break;
  fw::check_argument(args, key, mismatch);
  std::vector<std::string> out;
  out.reserve(v.size());
  // Each element is passed through utf8_lossy.
  for (const auto& e : v) out.push_back(utf8_lossy(e.get_ref<const std::string&>()));
  return out;
}
const fw::Json& arg_json(const fw::Call& call, std::string_view key) { return fw::arg_json(args_of(call), key); }
std::optional<std::string> opt_text(const fw::Call& call, std::string_view key) {
  return fw::opt_text(args_of(call), key);
}
std::optional<std::string> opt_path(const fw::Call& call, std::string_view key) {
  return fw::opt_path(args_of(call), key);
}
std::optional<std::uint64_t> opt_u64(const fw::Call& call, std::string_view key) {
  return fw::opt_u64(args_of(call), key);
}
std::optional<bool> opt_bool(const fw::Call& call, std::string_view key) { return fw::opt_bool(args_of(call), key); }
double arg_f64(const fw::Call& call, std::string_view key) { return fw::arg_f64(args_of(call), key); }
const fw::Json* opt_json(const fw::Call& call, std::string_view key) { return fw::opt_json(args_of(call), key); }

std::optional<double> opt_f64(const fw::Call& call, std::string_view key) {
  const fw::Json* v = opt_json(call, key);
  if (!v) return std::nullopt;
  // Any JSON number fits, integers included, and is read as a double.
  check_argument(call, key, v->is_number() ? std::string() : fw::mismatch_type(*v, "f64"));
  return v->get<double>();
}

std::string mismatch_i64(const fw::Json& v) {
  // Negative integers are the only ones stored as signed. Non-negative ones come as unsigned and
  // are checked against the i64 range below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return {};
  if (v.is_number_unsigned()) {
    // Example: 9223372036854775808 is one past INT64_MAX and is refused.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return "invalid value: integer `" + v.dump() + "`, expected i64";
    return {};
  }
  return fw::mismatch_type(v, "i64");
}

void check_argument(const fw::Call& call, std::string_view key, const std::string& mismatch) {
  fw::check_argument(args_of(call), key, mismatch);
}

static const std::string* raw_header(const fw::Call& call, std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char keeps tolower defined for bytes above 0x7F. Lower-casing means any
  // spelling of a header's name finds the same entry.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return call.header(lower);
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

std::optional<std::string> header_text(const fw::Call& call, std::string_view name) {
  const std::string* v = raw_header(call, name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return percent_decode(*v);
}

std::optional<std::string> header_bytes(const fw::Call& call, std::string_view name) {
  const std::string* v = raw_header(call, name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return percent_decode_bytes(*v);
}

std::optional<std::string> header_path(const fw::Call& call, std::string_view name) {
  auto path = header_bytes(call, name);
  // Example: "a%00b" decodes to a NUL and gives nothing.
  if (path && path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Only a single leading '+' is allowed; '-', spaces and a bare "+" give nothing. Leading zeros
  // are accepted.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses exactly when n * 10 + d would exceed UINT64_MAX. For "18446744073709551616", at the
    // last digit n = 1844674407370955161 and (max − 6) / 10 = 1844674407370955160, so the value is
    // refused. A last digit of 5 passes.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> header_number(const fw::Call& call, std::string_view name) {
  const std::string* v = raw_header(call, name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return parse_u64(*v);
}

std::string percent_decode(std::string_view text) { return utf8_lossy(percent_decode_bytes(text)); }

}  // namespace vorn
