#include "vardeko/format/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/regex.hpp"
#include "platform/utf8.hpp"

namespace vardeko::format {
namespace {

TEST(WhiteSpace, IsExactlyTheTwentyNineCodePoints) {
  std::vector<char32_t> white;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white(c)) white.push_back(c);
  }
  EXPECT_EQ(white, (std::vector<char32_t>{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                          0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                          0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000}));
  // The pattern class names the same set.
  const platform::regex::Regex klass("^[" + std::string(WHITE) + "]$");
  for (char32_t c = 1; c < 0x3100; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    platform::utf8::append(s, c);
    EXPECT_EQ(klass.full_match(s).has_value(), is_white(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, StripAndBlank) {
  EXPECT_EQ(strip(" \t\u3000a b\u00A0\n"), "a b");
  EXPECT_EQ(rstrip(" a \u2028"), " a");
  EXPECT_EQ(strip("\u200B"), "\u200B");  // zero-width space is no white space
  EXPECT_EQ(strip(""), "");
  EXPECT_TRUE(is_blank(" \x1c\x1f\u205F"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Escaping, TextAndAttribute) {
  EXPECT_EQ(escape_text("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
  EXPECT_EQ(escape_attr("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#x27;");
}

TEST(StripTags, RemovesEveryBracketedRun) {
  EXPECT_EQ(strip_tags("<b>x</b> <a href=\"u\">y</a>"), "x y");
  EXPECT_EQ(strip_tags("a <> b"), "a <> b");
  EXPECT_EQ(strip_tags("a < b"), "a < b");
  EXPECT_EQ(strip_tags("<<b>>"), ">");
  EXPECT_EQ(strip_tags("<a\nb>c"), "c");
}

TEST(StripTags, AgreesWithThePattern) {
  const platform::regex::Regex tag("<[^>]+>");
  const std::vector<std::string> alphabet = {"<", ">", "a", " ", "\n", "é"};
  std::mt19937 random(11);
  for (int i = 0; i < 30'000; ++i) {
    std::string text;
    int length = static_cast<int>(random() % 10);
    for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    std::string want = tag.replace(text, [](const platform::regex::Match&) { return std::string(); });
    EXPECT_EQ(strip_tags(text), want) << text;
  }
}

TEST(ForwardFinder, ReusesItsLastAnswerForLaterPositions) {
  std::string text = "a]b]c";
  int tests = 0;
  ForwardFinder finder(text, [&](std::size_t pos) {
    ++tests;
    return text[pos] == ']';
  });
  EXPECT_EQ(finder.next(0), 1u);
  EXPECT_EQ(finder.next(1), 1u);
  EXPECT_EQ(finder.next(2), 3u);
  EXPECT_EQ(finder.next(3), 3u);
  EXPECT_EQ(finder.next(4), std::string_view::npos);
  EXPECT_EQ(finder.next(5), std::string_view::npos);
  EXPECT_EQ(tests, 5);  // each position tested once
  EXPECT_EQ(finder.next(0), 1u);  // going back searches again
}

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
  EXPECT_EQ(replace_all("</b><b></b><b>", "</b><b>", ""), "");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("x", "y", "z"), "x");
}

}  // namespace
}  // namespace vardeko::format
