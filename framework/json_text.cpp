#include "framework/json_text.h"

#include "platform/utf8.h"

namespace fw {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

template <typename J>
void write_value(std::string& out, const J& v) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case T::string:
      append_json_string(out, v.template get_ref<const typename J::string_t&>());
      return;
    default:
      out += v.dump();  // numbers, booleans and null hold no text
      return;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of a "\uXXXX" escape at text[i], or -1 when there is none.
long escape_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = hex_value(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The reader below cannot hold a lone surrogate, so each one that stands for a byte is first
// written as a NUL followed by the byte's two hexadecimal digits; a NUL of the page's own gets
// the digits "00". Every NUL the reader then gives is one of these marks.
void unmark(std::string& s) {
  if (s.find('\0') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0' && i + 2 < s.size()) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  s = std::move(out);
}

void unmark_all(Json& v) {
  if (v.is_string()) return unmark(v.get_ref<std::string&>());
  if (v.is_array()) {
    for (auto& e : v) unmark_all(e);
    return;
  }
  if (!v.is_object()) return;
  bool keys_marked = false;
  for (auto it = v.begin(); it != v.end() && !keys_marked; ++it) keys_marked = it.key().find('\0') != std::string::npos;
  if (!keys_marked) {
    for (auto& e : v) unmark_all(e);
    return;
  }
  Json fixed = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = it.key();
    unmark(key);
    unmark_all(it.value());
    fixed[key] = std::move(it.value());
  }
  v = std::move(fixed);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII that needs no escape goes over as one run.
    std::size_t plain = i;
    while (plain < s.size()) {
      auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 1;
      std::size_t n = platform::utf8_sequence(s, i, &bad);
      if (n) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\udc";
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0xF];
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex_digits[c >> 4];
          out += hex_digits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string write_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::optional<Json> read_page_json(std::string_view text, JsonError* error) {
  *error = JsonError::none;
  std::string rewritten;    // made only when an escape has to change
  std::size_t copied = 0;   // text before this is in `rewritten` already
  bool marked = false;
  auto replace = [&](std::size_t at, std::string_view with) {
    rewritten.append(text.substr(copied, at - copied));
    rewritten.append(with);
    copied = at + 6;
  };
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > max_json_depth) {
          *error = JsonError::too_deep;
          return std::nullopt;
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    long unit = escape_unit(text, i);
    if (unit < 0) {
      ++i;  // another escape: step over the escaped character
      continue;
    }
    if (unit == 0) {
      replace(i, "\\u000000");
      marked = true;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      long low = escape_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
      replace(i, "\\ufffd");
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      char mark[] = "\\u0000xx";
      mark[6] = hex_digits[(unit >> 4) & 0xF];
      mark[7] = hex_digits[unit & 0xF];
      replace(i, mark);
      marked = true;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      replace(i, "\\ufffd");
    }
    i += 5;
  }
  std::string_view source = text;
  if (copied > 0) {
    rewritten.append(text.substr(copied));
    source = rewritten;
  }
  Json value = Json::parse(source.begin(), source.end(), nullptr, false);
  if (value.is_discarded()) {
    *error = JsonError::malformed;
    return std::nullopt;
  }
  if (marked) unmark_all(value);
  return value;
}

}  // namespace fw
