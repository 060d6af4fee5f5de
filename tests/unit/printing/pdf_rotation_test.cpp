// Turning pages by an appended update: small PDFs made here, the result read back by qpdf and
// pdfinfo, and damaged files that must leave the PDF as it was.
#include "printing/pdf_rotation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "unit/printing/pdf_maker.h"
#include "unit/support.h"

namespace vorn {
namespace {

using testing_support::make_pdf;
using testing_support::PdfSpec;
using testing_support::TempDir;

struct ToolRun {
  int status;
  std::string output;
};
ToolRun run_tool(const std::string& command) {
  ToolRun r{-1, {}};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = pclose(p);
  return r;
}

// The rotation of each page as pdfinfo reads it, "0,90,0".
std::string rotations(const std::string& path, int pages) {
  ToolRun r = run_tool("pdfinfo -f 1 -l " + std::to_string(pages) + " " + path);
  std::string out;
  for (std::size_t at = 0; (at = r.output.find(" rot:", at)) != std::string::npos; ++at) {
    std::size_t v = r.output.find_first_not_of(' ', at + 5);
    if (!out.empty()) out += ",";
    out += r.output.substr(v, r.output.find('\n', v) - v);
  }
  return out;
}

TEST(PdfScans, FindNumbersAndTokens) {
  EXPECT_EQ(find_bytes("abcabc", "bc", 0), 1u);
  EXPECT_EQ(find_bytes("abcabc", "bc", 2), 4u);
  EXPECT_EQ(find_bytes("abc", "bc", 9), std::nullopt);
  EXPECT_EQ(rfind_bytes("abcabc", "bc", 6), 4u);
  EXPECT_EQ(rfind_bytes("abcabc", "bc", 5), 1u);  // must end before `end`
  EXPECT_EQ(rfind_bytes("abc", "abcd", 3), std::nullopt);

  EXPECT_EQ(number_after("<< /Size \r\n 42 /Root 1 0 R >>", "/Size"), 42u);
  EXPECT_EQ(number_after("/Size x", "/Size"), std::nullopt);
  EXPECT_EQ(number_after("/Size 99999999999999999999999", "/Size"), std::nullopt);  // too big
  EXPECT_EQ(number_after("nothing", "/Size"), std::nullopt);

  std::string_view text = " \t1 0\fobj\r\n<<";
  EXPECT_EQ(next_pdf_token(text), "1");
  EXPECT_EQ(next_pdf_token(text), "0");
  EXPECT_EQ(next_pdf_token(text), "obj");
  EXPECT_EQ(next_pdf_token(text), "<<");
  EXPECT_EQ(next_pdf_token(text), "");
  std::string_view nul("a\0b", 3);  // NUL is not white space
  EXPECT_EQ(next_pdf_token(nul).size(), 3u);
}

// Each case is checked with the tools: the result passes qpdf --check and the pages are turned
// exactly as asked.
TEST(PdfRotation, TurnsTheAskedPages) {
  struct Case {
    const char* what;
    PdfSpec spec;
    std::vector<std::uint64_t> turn;
    std::string rotations;
  };
  const Case cases[] = {
      {"one page", {.pages = 1}, {0}, "90"},
      {"many pages", {.pages = 5}, {1, 3}, "0,90,0,90,0"},
      {"out of order", {.pages = 4}, {3, 0}, "90,0,0,90"},
      {"nested page tree", {.pages = 7, .fanout = 3}, {0, 4, 6}, "90,0,0,0,90,0,90"},
      {"generations above 0", {.pages = 3, .page_generation = 2, .root_generation = 1}, {1}, "0,90,0"},
      {"no info", {.pages = 2, .info = false}, {0}, "90,0"},
      {"no final newline", {.pages = 2, .final_newline = false}, {1}, "0,90"},
      {"a page named twice", {.pages = 3}, {2, 2}, "0,0,90"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = make_pdf(c.spec);
    auto out = rotate_pdf_pages(in, c.turn);
    ASSERT_TRUE(out) << "not turned";
    // An update: the old file is kept byte for byte in front, then one new copy per page.
    ASSERT_EQ(out->substr(0, in.size()), in);
    std::string update = out->substr(in.size());
    std::size_t copies = 0;
    for (std::size_t at = 0; (at = update.find(" obj\n", at)) != std::string::npos; ++at) ++copies;
    EXPECT_EQ(copies, std::set<std::uint64_t>(c.turn.begin(), c.turn.end()).size());
    std::string path = dir.write("out.pdf", *out);
    ToolRun check = run_tool("qpdf --check " + path);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    EXPECT_EQ(rotations(path, c.spec.pages), c.rotations);
    EXPECT_EQ(pdf_page_count(*out), static_cast<std::size_t>(c.spec.pages));
  }
}

TEST(PdfRotation, AppendsExactlyThisUpdate) {
  std::string in = make_pdf({.pages = 2});
  auto out = rotate_pdf_pages(in, {1});
  ASSERT_TRUE(out);
  std::string startxref = in.substr(in.rfind("startxref") + 10);
  startxref = startxref.substr(0, startxref.find('\n'));
  // The second page is object 7; its dictionary as it was, then the quarter turn.
  std::size_t body = in.find("7 0 obj\n") + 8;
  std::string dict = in.substr(body, in.find("\nendobj", body) - body);
  std::string head = "7 0 obj\n" + dict.substr(0, dict.size() - 2) + " /Rotate 90 >>\nendobj\n";
  std::size_t object_at = in.size();
  std::size_t xref_at = object_at + head.size();
  char entry[32];
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", object_at);
  std::string want = head + "xref\n7 1\n" + entry + "trailer\n<< /Size 9 /Root 1 0 R /Info 4 0 R /Prev " +
                     startxref + " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  EXPECT_EQ(out->substr(in.size()), want);
}

TEST(PdfRotation, AnUpdatedFileIsUpdatedAgain) {
  TempDir dir;
  std::string in = make_pdf({.pages = 3});
  auto once = rotate_pdf_pages(in, {0});
  ASSERT_TRUE(once);
  auto twice = rotate_pdf_pages(*once, {2});
  ASSERT_TRUE(twice);
  // The newest copy of the first page already carries /Rotate: turning it again is refused.
  EXPECT_FALSE(rotate_pdf_pages(*twice, {0}));
  std::string first_xref = once->substr(once->rfind("startxref") + 10);
  EXPECT_NE(twice->rfind("/Prev " + first_xref.substr(0, first_xref.find('\n')) + " >>"), std::string::npos);
  std::string path = dir.write("twice.pdf", *twice);
  EXPECT_EQ(run_tool("qpdf --check " + path).status, 0);
  EXPECT_EQ(rotations(path, 3), "90,0,90");
}

// Anything the scans cannot follow leaves the PDF as it is, and nothing is read outside it.
TEST(PdfRotation, GivesUpOnWhatItCannotFollow) {
  std::string good = make_pdf({.pages = 3});
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  std::string xref_at = good.substr(good.rfind("startxref") + 10);
  xref_at = xref_at.substr(0, xref_at.find('\n'));
  std::string first_entry = good.substr(good.find("0000000000 65535 f"), 18);
  struct Case {
    const char* what;
    std::string pdf;
    std::vector<std::uint64_t> turn;
  };
  const Case cases[] = {
      {"a page past the last", good, {5}},
      {"a page already turned, with others to turn", make_pdf({.pages = 3, .rotated = 2}), {0, 1}},
      {"a turn inherited from the tree", make_pdf({.pages = 2, .parent_rotate = true}), {0}},
      {"no startxref", replaced("startxref", "startxrex"), {0}},
      {"startxref past the end", replaced("startxref\n" + xref_at, "startxref\n99999999"), {0}},
      {"startxref far past the end", replaced("startxref\n" + xref_at, "startxref\n18446744073709551615"), {0}},
      {"a cross-reference stream", replaced("xref\n0 ", "5 0 obj << /Type /XRef >> stream\n"), {0}},
      {"a malformed entry", replaced(first_entry, "00000000x0 65535 f"), {0}},
      {"a count past the table", replaced("xref\n0 ", "xref\n0 4294967295 "), {0}},
      {"an entry cut short", replaced(" n \ntrailer", "\ntrailer"), {0}},
      {"an offset past the end", replaced("0000000009 00000 n", "9999999999 00000 n"), {0}},
      {"no trailer", replaced("trailer", "trailor"), {0}},
      {"no /Root", replaced("/Root", "/Rout"), {0}},
      {"a /Prev past the end", replaced(" >>\nstartxref", " /Prev 77777777 >>\nstartxref"), {0}},
      {"/Kids without its bracket", replaced("/Kids [", "/Kids "), {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(rotate_pdf_pages(c.pdf, c.turn));
  }
  EXPECT_FALSE(pdf_page_count(replaced("/Root", "/Rout")));
}

// An encrypted file keeps its trailer's /Encrypt and /ID only as long as nobody writes a new
// trailer: the turning gives up and the file stays as it was, readable.
TEST(PdfRotation, AnEncryptedFileIsLeftAlone) {
  TempDir dir;
  const std::string plain = make_pdf({.pages = 3});
  const std::string plain_path = dir.write("plain.pdf", plain);
  // Encrypted by qpdf with an empty user password, classic cross-reference tables kept.
  auto encrypted = [&](const std::string& how) {
    std::string out = dir.path("encrypted.pdf");
    ToolRun r = run_tool("qpdf --allow-weak-crypto --object-streams=disable --encrypt '' owner " + how + " -- " +
                         plain_path + " " + out);
    EXPECT_EQ(r.status, 0) << r.output;
    return testing_support::read_text(out);
  };
  // The first trailer's /Info made an /Encrypt of the same length, so that nothing moves.
  auto encrypt_first_trailer = [](std::string pdf) {
    return pdf.replace(pdf.find(" /Info 4 0 R", pdf.find("trailer\n<<")), 12, " /Encrypt 4 ");
  };
  const std::string updated = *rotate_pdf_pages(plain, {0});
  struct Case {
    const char* what;
    std::string pdf;
  };
  const Case cases[] = {
      {"RC4 40-bit", encrypted("40")},
      {"RC4 128-bit", encrypted("128 --use-aes=n")},
      {"AES 128-bit", encrypted("128 --use-aes=y")},
      {"AES 256-bit", encrypted("256")},
      {"/Encrypt in the newest trailer", encrypt_first_trailer(plain)},
      {"/Encrypt only in an older trailer", encrypt_first_trailer(updated)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(pdf_page_count(c.pdf), 3u) << "the scans read the file";
    EXPECT_FALSE(rotate_pdf_pages(c.pdf, {1}));
  }
  // The word elsewhere than in a trailer (here the producer's name) is no reason to give up.
  std::string worded = plain;
  worded.replace(worded.find("(vorn tests)"), 12, "(/Encrypt  )");
  EXPECT_TRUE(rotate_pdf_pages(worded, {1}));
}

TEST(PdfRotation, CyclesEndAtTheLimits) {
  // A section that names itself as the one before: the chain stops after its limit and the
  // update is still made.
  std::string pdf = make_pdf({.pages = 2});
  std::string xref_at = pdf.substr(pdf.rfind("startxref") + 10);
  xref_at = xref_at.substr(0, xref_at.find('\n'));
  std::string looped = pdf;
  looped.replace(looped.find(" >>\nstartxref"), 4, " /Prev " + xref_at + " >>\n");
  EXPECT_TRUE(rotate_pdf_pages(looped, {1}));

  // A page-tree node among its own kids: given up after the node limit.
  std::string cycle = pdf;
  cycle.replace(cycle.find("/Kids ["), 7, "/Kids [2 0 R ");
  EXPECT_FALSE(rotate_pdf_pages(cycle, {0}));
}

}  // namespace
}  // namespace vorn
