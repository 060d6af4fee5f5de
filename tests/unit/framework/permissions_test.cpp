// The address patterns that open_url accepts.
#include "framework/permissions.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

const std::vector<std::string> open_url_patterns = {"https://*", "http://*", "mailto:*", "ms-settings:*"};

TEST(Permissions, OpenUrlPatterns) {
  for (const char* url : {"https://example.org/a?b=c", "http://example.org", "mailto:someone@example.org",
                          "ms-settings:defaultapps", "https://"}) {
    EXPECT_TRUE(url_allowed(open_url_patterns, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "tel:+441234567", "HTTPS://example.org", "javascript:alert(1)",
                          " https://example.org", "ftp://example.org", "vorn://localhost/index.html", "",
                          "ms-settings", "httpx://example.org"}) {
    EXPECT_FALSE(url_allowed(open_url_patterns, url)) << url;
  }
  EXPECT_FALSE(url_allowed({}, "https://example.org"));
}

TEST(Permissions, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"vorn-*", "vorn-2", true},
                                         {"vorn-*", "vorn-", true},
                                         {"vorn-*", "vorn", false},
                                         {"*", "", true},
                                         {"", "", true},
                                         {"", "a", false},
                                         {"a*b*c", "aXbYc", true},
                                         {"a*b*c", "aXcYb", false},
                                         {"*.pdf", "x.pdf.exe", false},
                                         {"*.pdf", "a.b.pdf", true},
                                         {"a**b", "ab", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace fw
