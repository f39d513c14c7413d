#include "platform/unicode.hpp"

#include <gtest/gtest.h>

namespace platform::unicode {
namespace {

TEST(Unicode, SpaceClasses) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\x0B', U'\x0C', U'\x1C', U'\x1F', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\u00AD', U'0', U'\U0001F600'}) {
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, PrintableClasses) {
  for (char32_t c : {U' ', U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\u4E2D'}) {
    EXPECT_TRUE(is_printable(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Control, format (soft hyphen, zero-width space's neighbour ZWJ), private
  // use, unassigned, line/paragraph separators, no-break space.
  for (char32_t c : {U'\x01', U'\x7F', U'\u00AD', U'\u200D', U'\uE000', char32_t(0x0378), U'\u2028', U'\u2029',
                     U'\u00A0', U'\u3000'}) {
    EXPECT_FALSE(is_printable(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, DigitsOfAnyScript) {
  EXPECT_TRUE(is_decimal_digit(U'7'));
  EXPECT_TRUE(is_decimal_digit(U'\u0663'));  // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(is_decimal_digit(U'x'));
  EXPECT_FALSE(is_decimal_digit(U'\u00B2'));  // superscript two is No, not Nd
}

TEST(Unicode, CaseFoldingIsFullAndLowerIsPerCodePoint) {
  EXPECT_EQ(casefold("Stra\xC3\x9F" "e"), "strasse");
  EXPECT_EQ(casefold("STRASSE"), "strasse");
  EXPECT_EQ(casefold("\xCE\xA3\xCE\xB9\xCF\x82"), "\xCF\x83\xCE\xB9\xCF\x83");  // Σις -> σισ
  EXPECT_EQ(lower("ABC \xC3\x89"), "abc \xC3\xA9");
  EXPECT_EQ(casefold("bad\xFF"), "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace platform::unicode

namespace platform::unicode {
namespace {

TEST(Unicode, LettersAndNumbersOfAnyScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u0663', U'\u4E2D', U'\u2167', U'\u00B2'}) {
    EXPECT_TRUE(is_alnum(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'-', U'_', U'.', U'\u200B', U'\U0001F600'}) {
    EXPECT_FALSE(is_alnum(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace platform::unicode
