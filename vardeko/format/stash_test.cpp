#include "vardeko/format/stash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vardeko::format {
namespace {

using namespace std::string_literals;

TEST(Stash, PlaceholdersNameTheirIndex) {
  Stash stash;
  EXPECT_EQ(_stash(stash, "<code>a</code>"), "\0" "0\x01"s);
  EXPECT_EQ(_stash(stash, "<b>x</b>"), "\0" "1\x01"s);
  EXPECT_EQ(stash, (Stash{"<code>a</code>", "<b>x</b>"}));
  EXPECT_EQ(placeholder(12), "\0" "12\x01"s);
  EXPECT_EQ(placeholder_index("12"), 12u);
  EXPECT_EQ(placeholder_index("\u0661\u0662"), 12u);            // ARABIC-INDIC digits
  EXPECT_EQ(placeholder_index("\U0001D7D9\U0001D7E4"), 12u);    // mathematical digits of two runs
  EXPECT_EQ(placeholder_index("007"), 7u);
  EXPECT_EQ(placeholder_index("99999999999999999999999"), std::nullopt);
}

TEST(Stash, CodePlaceholders) {
  const Stash stash = {"<code>a</code>", "<pre>b</pre>", "<a href=\"x\">c</a>", "<b>l</b> \u2014 <code>p</code>"};
  EXPECT_TRUE(_is_code_placeholder(stash, placeholder(0)));
  EXPECT_TRUE(_is_code_placeholder(stash, placeholder(1)));
  EXPECT_FALSE(_is_code_placeholder(stash, placeholder(2)));
  EXPECT_TRUE(_is_code_placeholder(stash, placeholder(3)));
  EXPECT_FALSE(_is_code_placeholder(stash, placeholder(4)));  // beyond the stash
  EXPECT_FALSE(_is_code_placeholder(stash, placeholder(0) + "x"));
  EXPECT_FALSE(_is_code_placeholder(stash, "\0" "99999999999999999999999\x01"s));
}

TEST(Stash, WrapKeepsCodeOutsideTheStyle) {
  const Stash stash = {"<code>c</code>", "<a href=\"x\">l</a>"};
  EXPECT_EQ(_wrap(stash, "b", "plain"), "<b>plain</b>");
  EXPECT_EQ(_wrap(stash, "b", ""), "");
  EXPECT_EQ(_wrap(stash, "b", "a " + placeholder(0) + " b"), "<b>a </b>" + placeholder(0) + "<b> b</b>");
  EXPECT_EQ(_wrap(stash, "i", placeholder(1) + placeholder(0)), "<i>" + placeholder(1) + "</i>" + placeholder(0));
  // Digits of another script come back as the canonical placeholder.
  EXPECT_EQ(_wrap(stash, "s", "\0\u0660\x01"s), placeholder(0));
  EXPECT_EQ(_wrap(stash, "s", placeholder(7)), "<s>" + placeholder(7) + "</s>");
}

TEST(Stash, RestorePutsNestedFragmentsBack) {
  Stash stash;
  std::string code = _stash(stash, "<code>cfg</code>");
  std::string image = _stash(stash, "<a href=\"i\">" + code + "</a>");
  std::string link = _stash(stash, "<a href=\"p\">" + image + "</a>");
  EXPECT_EQ(restore_placeholders(stash, "x " + link + " " + code),
            "x <a href=\"p\"><a href=\"i\"><code>cfg</code></a></a> <code>cfg</code>");
  // Placeholders beyond the stash or written otherwise stay as they are.
  EXPECT_EQ(restore_placeholders(stash, placeholder(9) + "\0" "01\x01"s), placeholder(9) + "\0" "01\x01"s);
  // A fragment holding its own or a later placeholder keeps it raw.
  Stash odd = {"a" + placeholder(1), "b" + placeholder(1)};
  EXPECT_EQ(restore_placeholders(odd, placeholder(0) + placeholder(1)), "a" + placeholder(1) + "b" + placeholder(1));
}

}  // namespace
}  // namespace vardeko::format
