#include "platform/regex.hpp"

#include <gtest/gtest.h>

namespace platform::regex {
namespace {

TEST(Regex, NamedGroupsAndWholeTextMatches) {
  Regex header(R"(^SKILL (?P<name>[A-Za-z0-9][A-Za-z0-9_.:/-]*)(?: \(pack directory: [^\n]+\))?$)");
  auto m = header.full_match("SKILL alpha (pack directory: /x/alpha)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("name"), "alpha");
  EXPECT_EQ(m->group(1), "alpha");
  EXPECT_EQ(m->group("missing"), std::nullopt);
  // "$" is the very end: a trailing line feed is not skipped over.
  EXPECT_FALSE(header.full_match("SKILL alpha\n"));
  EXPECT_FALSE(header.full_match("SKILL alpha beta"));
}

TEST(Regex, InlineCaseFlagLookaroundsAndUnicodeClasses) {
  Regex bearer(R"((?i)\b(Bearer\s+)[A-Za-z0-9._~+/=-]{16,})");
  auto m = bearer.search("auth: bearer abcdefghijklmnop1234 rest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "bearer ");
  EXPECT_EQ(m->start(), 6u);

  Regex alone(R"((?<![A-Za-z0-9_/=+-])[A-Za-z0-9_-]{40,64}(?![A-Za-z0-9_-]))");
  EXPECT_TRUE(alone.search(std::string(40, 'a')));
  EXPECT_TRUE(alone.search(std::string(64, 'a')));
  EXPECT_FALSE(alone.search(std::string(65, 'a')));
  EXPECT_FALSE(alone.search(std::string(39, 'a')));

  Regex word(R"(\w+)");
  auto w = word.search("  café!");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->group(), "café");
}

TEST(Regex, FindAllReplaceAllAndMatchAt) {
  Regex digits(R"(\d+)");
  auto all = digits.find_all("a1 b22 c333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].group(), "333");
  EXPECT_EQ(digits.replace_all("a1 b22", "#"), "a# b#");
  EXPECT_EQ(digits.replace_all("a1 b22", [](const Match& m) { return "<" + *m.group() + ">"; }), "a<1> b<22>");
  EXPECT_TRUE(digits.match_at("ab12", 2));
  EXPECT_FALSE(digits.match_at("ab12", 1));
  // Empty matches move on by a whole character, never into its middle.
  Regex empty("x*");
  EXPECT_EQ(empty.replace_all("é", "-"), "-é-");
}

TEST(Regex, BadPatternAndInvalidSubject) {
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  Regex any(".");
  EXPECT_FALSE(any.search("\xff\xfe"));
}

}  // namespace
}  // namespace platform::regex
