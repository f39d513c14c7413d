#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace platform::utf8 {
namespace {

struct ValidityCase {
  const char* name;
  std::string bytes;
  bool valid;
  std::size_t length;
};

TEST(Utf8, ValidityAndLength) {
  const ValidityCase cases[] = {
      {"empty", "", true, 0},
      {"ascii", "hello", true, 5},
      {"two-byte", "h\xC3\xA9llo", true, 5},
      {"three-byte", "\xE2\x82\xAC", true, 1},
      {"four-byte emoji", "\xF0\x9F\x98\x80!", true, 2},
      {"max code point", "\xF4\x8F\xBF\xBF", true, 1},
      {"lone continuation", "a\x80" "b", false, 3},
      {"overlong slash", "\xC0\xAF", false, 2},
      {"overlong three-byte", "\xE0\x80\xAF", false, 3},
      {"surrogate", "\xED\xA0\x80", false, 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 4},
      {"truncated at end", "ab\xE2\x82", false, 3},
      {"truncated before ascii", "\xE2\x82z", false, 2},
      {"invalid lead byte", "\xFF", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << c.name;
    EXPECT_EQ(length(c.bytes), c.length) << c.name;
    EXPECT_EQ(is_valid(to_valid(c.bytes)), true) << c.name;
  }
}

TEST(Utf8, FirstInvalidPointsAtTheBadByte) {
  EXPECT_EQ(first_invalid("abc"), std::nullopt);
  EXPECT_EQ(first_invalid("ab\xC3\xA9\xFF"), 4u);
}

TEST(Utf8, ReplacementFollowsMaximalSubparts) {
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(to_valid("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(to_valid("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, DecodeEncodeRoundTrip) {
  std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::u32string cps = decode(text);
  EXPECT_EQ(cps, (std::u32string{U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}));
  EXPECT_EQ(encode(cps), text);
  // A surrogate or out-of-range value cannot be encoded; it becomes U+FFFD.
  EXPECT_EQ(encode(std::u32string{char32_t(0xD800), char32_t(0x110000)}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

struct SliceCase {
  std::ptrdiff_t start;
  std::optional<std::ptrdiff_t> stop;
  std::string expected;
};

TEST(Utf8, SliceCountsCodePointsWithPythonRules) {
  const std::string text = "\xF0\x9F\x98\x80" "b\xC3\xA9" "d";  // 😀béd
  const SliceCase cases[] = {
      {0, std::nullopt, text},
      {0, 1, "\xF0\x9F\x98\x80"},
      {1, 3, "b\xC3\xA9"},
      {-1, std::nullopt, "d"},
      {-2, -1, "\xC3\xA9"},
      {2, 100, "\xC3\xA9" "d"},
      {-100, 1, "\xF0\x9F\x98\x80"},
      {3, 2, ""},
      {4, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slice(text, c.start, c.stop), c.expected) << c.start;
  }
  EXPECT_EQ(prefix(text, 2), "\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(prefix(text, 10), text);
  EXPECT_EQ(prefix("", 3), "");
}

}  // namespace
}  // namespace platform::utf8
