// The small text helpers: ASCII case, trimming, splitting.
#include "lib/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvelo::text {
namespace {

TEST(Text, CaseChangesAsciiLettersOnly) {
  EXPECT_EQ(lower("Content-Type: APPLICATION/Json"), "content-type: application/json");
  EXPECT_EQ(upper("post"), "POST");
  // Bytes beyond ASCII (UTF-8, Latin-1) stay as they are, whatever the locale.
  EXPECT_EQ(lower("\xc3\x89T\xc3\x89 中文 \xc0"), "\xc3\x89t\xc3\x89 中文 \xc0");
  EXPECT_EQ(upper("\xc3\xa9t\xc3\xa9"), "\xc3\xa9T\xc3\xa9");
  EXPECT_EQ(lower(""), "");
}

TEST(Text, TrimTakesAsciiWhiteSpaceOrTheGivenBytes) {
  EXPECT_EQ(trim(" \t\r\n\v\f a b \f\v\n\r\t "), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\u3000中\u3000"), "\u3000中\u3000");  // only ASCII white space
  EXPECT_EQ(trim("\fx\f", " \t\r\n"), "\fx\f");
  EXPECT_EQ(trim("--x-y--", "-"), "x-y");
}

TEST(Text, SplitKeepsEveryPieceEmptyOnesToo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("", '\n'), V{""});
  EXPECT_EQ(split("a", '\n'), V{"a"});
  EXPECT_EQ(split("a\n", '\n'), (V{"a", ""}));
  EXPECT_EQ(split("\na\n\nb", '\n'), (V{"", "a", "", "b"}));
  EXPECT_EQ(split("127.0.0.1", '.'), (V{"127", "0", "0", "1"}));
}

}  // namespace
}  // namespace tarvelo::text
