// The one UTF-8 reader: valid text passes unchanged, and every broken sequence (a maximal
// subpart, as the standard decoders count them) becomes one U+FFFD, whatever its length.
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidTextPassesUnchanged) {
  for (const std::string& text : {
           ""s, "plain ASCII\n"s, "\0"s,
           "\xC2\x80"s, "\xDF\xBF"s,                  // the two-byte range
           "\xE0\xA0\x80"s, "\xED\x9F\xBF"s,          // U+0800, the last before the surrogates
           "\xEE\x80\x80"s, "\xEF\xBF\xBF"s,          // U+E000, U+FFFF
           "\xF0\x90\x80\x80"s, "\xF4\x8F\xBF\xBF"s,  // U+10000, U+10FFFF
           "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"s}) {
    EXPECT_EQ(utf8_lossy(text), text) << testing::PrintToString(text);
  }
}

TEST(Utf8, EachBrokenSequenceBecomesOneReplacement) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string read;
  };
  const Case cases[] = {
      // Overlong forms: the lead byte cannot start them, so every byte stands alone.
      {"overlong three-byte slash", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"overlong two-byte slash", "\xC0\xAF", fffd + fffd},
      {"overlong four-byte", "\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a byte never used", "a\xFF" "b", "a" + fffd + "b"},
      {"two lone continuation bytes", "\x80\xBF", fffd + fffd},
      // A sequence cut short is one replacement, however much of it came.
      {"two of three bytes, then a letter", "\xE2\x82" "A", fffd + "A"},
      {"three of four bytes, then a letter", "\xF0\x9F\x98" "A", fffd + "A"},
      {"two of four bytes at the end", "x\xF0\x9F", "x" + fffd},
      {"a lead byte at the end", "x\xC3", "x" + fffd},
      {"cut by the next sequence's lead", "\xE1\x80\xE1\x80\x80", fffd + "\xE1\x80\x80"},
      {"three of four bytes, then a two-byte letter", "\xF1\x80\x80\xC3\xA9", fffd + "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.read) << c.what;
}

}  // namespace
}  // namespace platform
