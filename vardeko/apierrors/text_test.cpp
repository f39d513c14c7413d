#include "vardeko/apierrors/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardeko::apierrors {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : _splitlines(text)) out.emplace_back(line);
  return out;
}

TEST(ApierrorsText, SplitlinesBreaksAtEveryUnicodeLineBoundary) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines_of(""), V{});
  EXPECT_EQ(lines_of("a"), V{"a"});
  EXPECT_EQ(lines_of("a\n"), V{"a"});
  EXPECT_EQ(lines_of("\n"), V{""});
  EXPECT_EQ(lines_of("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(lines_of("a\r\rb"), (V{"a", "", "b"}));
  EXPECT_EQ(lines_of("a\vb\fc\x1c" "d\x1d" "e\x1e" "f"), (V{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(lines_of("a\u0085b\u2028c\u2029d"), (V{"a", "b", "c", "d"}));
  // U+001F and a tab are white space but no line break.
  EXPECT_EQ(lines_of("a\x1f" "b\tc"), (V{"a\x1f" "b\tc"}));
  // An invalid byte stays inside its line.
  EXPECT_EQ(lines_of("a\xff\nb"), (V{"a\xff", "b"}));
}

TEST(ApierrorsText, StripAndCollapseUseUnicodeWhiteSpace) {
  EXPECT_EQ(_strip("  \t x y \u00a0\u3000\n"), "x y");
  EXPECT_EQ(_strip(" \n\t "), "");
  EXPECT_EQ(_collapse_line("  a \t\u2003 b\n\nc  "), "a b c");
  EXPECT_EQ(_collapse_line(""), "");
  EXPECT_EQ(_collapse_line("\xff  x"), "\xff x");
}

TEST(ApierrorsText, LowerIsTheFullMapping) {
  EXPECT_EQ(_lower("OverLOADED ÄÖ"), "overloaded äö");
  // U+0130 keeps its dot, so it never becomes a plain "i" of a needle.
  EXPECT_EQ(_lower("\u0130NVALID"), "i\u0307nvalid");
  EXPECT_EQ(_lower("A\xffZ"), "a\uFFFDz");
}

}  // namespace
}  // namespace vardeko::apierrors
