#include "printing/pdf_rotation.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace vorn {

namespace {

bool is_white(char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// A token made only of ASCII digits, as a number; nothing for anything else or an overflow.
std::optional<std::uint64_t> whole_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// The run of digits at the start of `text` as a number, `text` moved past it.
std::optional<std::uint64_t> leading_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  auto value = whole_number(text.substr(0, n));
  text.remove_prefix(n);
  return value;
}

void skip_white(std::string_view& text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
}

struct Reference {
  std::uint64_t number = 0, generation = 0;
};

// An indirect reference after `key` ("/Root 12 0 R"): its number, and its generation when one
// follows (0 otherwise).
std::optional<Reference> reference_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  skip_white(rest);
  auto number = leading_number(rest);
  if (!number) return std::nullopt;
  skip_white(rest);
  return Reference{*number, leading_number(rest).value_or(0)};
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

void append_number(std::string& out, std::uint64_t n, int width = 0) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

struct Xref {
  ObjectMap objects;
  std::string_view trailer;  // the newest section's
  std::uint64_t newest = 0;  // where the newest section starts
  bool encrypted = false;    // a trailer of the chain names an /Encrypt dictionary
};

// The cross-reference chain, newest section first; each object keeps its newest place.
std::optional<Xref> read_xref(std::string_view pdf) {
  auto last = rfind_bytes(pdf, "startxref", pdf.size());
  if (!last) return std::nullopt;
  auto newest = number_after(pdf.substr(*last), "startxref");
  if (!newest) return std::nullopt;
  Xref x;
  x.newest = *newest;
  std::uint64_t at = *newest;
  for (std::size_t section = 0; section < xref_section_limit; ++section) {
    if (at >= pdf.size() || !pdf.substr(at).starts_with("xref")) return std::nullopt;
    auto trailer_at = find_bytes(pdf, "trailer", at);
    if (!trailer_at) return std::nullopt;
    std::string_view table = pdf.substr(at + 4, *trailer_at - (at + 4));
    for (std::string_view first; !(first = next_pdf_token(table)).empty();) {
      auto start = whole_number(first);
      auto count = whole_number(next_pdf_token(table));
      if (!start || !count) return std::nullopt;
      // A count larger than the table runs out of tokens below: the loop is bounded by the file.
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto offset = whole_number(next_pdf_token(table));
        std::string_view generation = next_pdf_token(table);
        std::string_view type = next_pdf_token(table);
        if (!offset || type.empty()) return std::nullopt;
        if (type != "n") continue;
        if (*start > UINT64_MAX - i) return std::nullopt;
        x.objects.try_emplace(*start + i, ObjectPlace{*offset, whole_number(generation).value_or(0)});
      }
    }
    auto end = find_bytes(pdf, "startxref", *trailer_at);
    std::string_view trailer = pdf.substr(*trailer_at, end.value_or(pdf.size()) - *trailer_at);
    if (section == 0) x.trailer = trailer;
    x.encrypted = x.encrypted || contains(trailer, "/Encrypt");
    auto prev = number_after(trailer, "/Prev");
    if (!prev) break;
    at = *prev;
  }
  return x;
}

struct Page {
  std::uint64_t number = 0;
  bool inherits_rotation = false;  // a node above it carries /Rotate
};

// The leaves of the page tree in document order.
std::optional<std::vector<Page>> read_pages(std::string_view pdf, const Xref& x, std::uint64_t pages_root) {
  std::vector<Page> pages;
  std::vector<Page> stack{{pages_root, false}};
  std::size_t taken = 0;
  while (!stack.empty()) {
    Page node = stack.back();
    stack.pop_back();
    if (++taken > page_tree_node_limit) return std::nullopt;
    auto body = object_body(pdf, x.objects, node.number);
    if (!body) return std::nullopt;
    auto kids_at = body->find("/Kids");
    if (kids_at == std::string_view::npos) {
      pages.push_back(node);
      continue;
    }
    auto open = body->find('[', kids_at);
    if (open == std::string_view::npos) return std::nullopt;
    auto close = body->find(']', open);
    if (close == std::string_view::npos) return std::nullopt;
    bool rotated = node.inherits_rotation || contains(*body, "/Rotate");
    std::string_view list = body->substr(open + 1, close - open - 1);
    std::vector<std::uint64_t> kids;
    std::size_t position = 0;
    for (std::string_view t; !(t = next_pdf_token(list)).empty(); ++position)
      if (position % 3 == 0)
        if (auto kid = whole_number(t)) kids.push_back(*kid);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, rotated});
  }
  return pages;
}

struct Document {
  Xref xref;
  Reference root;
  std::uint64_t size = 0;
  std::vector<Page> pages;
};

std::optional<Document> read_document(std::string_view pdf) {
  Document d;
  auto x = read_xref(pdf);
  if (!x) return std::nullopt;
  d.xref = std::move(*x);
  auto root = reference_after(d.xref.trailer, "/Root");
  auto size = number_after(d.xref.trailer, "/Size");
  if (!root || !size) return std::nullopt;
  d.root = *root;
  d.size = *size;
  auto catalog = object_body(pdf, d.xref.objects, d.root.number);
  if (!catalog) return std::nullopt;
  auto pages_root = number_after(*catalog, "/Pages");
  if (!pages_root) return std::nullopt;
  auto pages = read_pages(pdf, d.xref, *pages_root);
  if (!pages) return std::nullopt;
  d.pages = std::move(*pages);
  return d;
}

constexpr std::uint64_t max_xref_offset = 9'999'999'999;  // ten digits
constexpr std::uint64_t max_generation = 99'999;          // five digits

}  // namespace

std::optional<std::size_t> find_bytes(std::string_view data, std::string_view needle, std::size_t from) {
  if (from > data.size()) return std::nullopt;
  auto at = data.find(needle, from);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::size_t> rfind_bytes(std::string_view data, std::string_view needle, std::size_t end) {
  end = std::min(end, data.size());
  if (needle.size() > end) return std::nullopt;
  auto at = data.substr(0, end).rfind(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  skip_white(rest);
  return leading_number(rest);
}

std::string_view next_pdf_token(std::string_view& text) {
  skip_white(text);
  std::size_t n = 0;
  while (n < text.size() && !is_white(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

std::optional<std::string_view> object_body(std::string_view pdf, const ObjectMap& map, std::uint64_t number) {
  auto it = map.find(number);
  if (it == map.end() || it->second.offset >= pdf.size()) return std::nullopt;
  auto end = find_bytes(pdf, "endobj", it->second.offset);
  if (!end) return std::nullopt;
  return pdf.substr(it->second.offset, *end - it->second.offset);
}

std::optional<std::string> rotate_pdf_pages(std::string_view pdf, const std::vector<std::uint64_t>& turn) {
  auto doc = read_document(pdf);
  // A new trailer of ours would drop /Encrypt and /ID, leaving a file no reader can decrypt.
  if (!doc || doc->xref.encrypted) return std::nullopt;

  std::string out;
  out.reserve(pdf.size() + 256 * turn.size() + 256);
  out.append(pdf);
  if (!out.ends_with('\n')) out.push_back('\n');

  struct Written {
    std::uint64_t number, generation, offset;
  };
  std::vector<Written> written;
  for (std::uint64_t index : turn) {
    if (index >= doc->pages.size()) return std::nullopt;
    const Page& page = doc->pages[index];
    // A page named twice, or two entries of the tree that are one object, is written once:
    // two copies of one object in one section would leave readers to pick either.
    if (std::any_of(written.begin(), written.end(), [&](const Written& w) { return w.number == page.number; }))
      continue;
    auto body = object_body(pdf, doc->xref.objects, page.number);
    if (!body || page.inherits_rotation || contains(*body, "/Rotate")) return std::nullopt;
    auto open = body->find("<<");
    auto close = body->rfind(">>");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    // The new copy keeps the generation of the one it replaces, so that the references to the
    // page ("N G R") still reach it.
    std::uint64_t generation = doc->xref.objects.at(page.number).generation;
    if (generation > max_generation || out.size() > max_xref_offset) return std::nullopt;
    written.push_back({page.number, generation, out.size()});
    append_number(out, page.number);
    out.push_back(' ');
    append_number(out, generation);
    out.append(" obj\n");
    out.append(body->substr(open, close - open));
    out.append(" /Rotate 90 >>\nendobj\n");
  }

  std::uint64_t xref_at = out.size();
  if (xref_at > max_xref_offset) return std::nullopt;
  out.append("xref\n");
  std::stable_sort(written.begin(), written.end(), [](const Written& a, const Written& b) {
    return a.number != b.number ? a.number < b.number : a.offset < b.offset;
  });
  for (const Written& w : written) {
    append_number(out, w.number);
    out.append(" 1\n");
    append_number(out, w.offset, 10);
    out.push_back(' ');
    append_number(out, w.generation, 5);
    out.append(" n \n");
  }

  out.append("trailer\n<< /Size ");
  append_number(out, doc->size);
  out.append(" /Root ");
  append_number(out, doc->root.number);
  out.push_back(' ');
  append_number(out, doc->root.generation);
  out.append(" R");
  if (auto info = reference_after(doc->xref.trailer, "/Info")) {
    out.append(" /Info ");
    append_number(out, info->number);
    out.push_back(' ');
    append_number(out, info->generation);
    out.append(" R");
  }
  out.append(" /Prev ");
  append_number(out, doc->xref.newest);
  out.append(" >>\nstartxref\n");
  append_number(out, xref_at);
  out.append("\n%%EOF\n");
  return out;
}

std::optional<std::size_t> pdf_page_count(std::string_view pdf) {
  auto doc = read_document(pdf);
  if (!doc) return std::nullopt;
  return doc->pages.size();
}

}  // namespace vorn
