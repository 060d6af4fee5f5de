// The cast's random tokens and how a presented one is compared.
#include "cast/token.h"

#include <gtest/gtest.h>

namespace cast {
namespace {

TEST(Token, FreshTokensAre32LowerCaseHexAndDiffer) {
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(Token, OnlyTheWholeTokenMatches) {
  const std::string real = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string presented;
    bool matches;
  } cases[] = {
      {real, true},
      {"0123456789abcdef0123456789abcdee", false},  // the last character
      {"1123456789abcdef0123456789abcdef", false},  // the first
      {"0123456789ABCDEF0123456789ABCDEF", false},  // case counts
      {real.substr(0, 31), false},                  // a prefix
      {real.substr(0, 1), false},
      {"", false},
      {real + "0", false},                          // longer
      {real + real, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_token(c.presented, real), c.matches) << '"' << c.presented << '"';
    EXPECT_EQ(same_token(real, c.presented), c.matches) << '"' << c.presented << '"';
  }
}

}  // namespace
}  // namespace cast
