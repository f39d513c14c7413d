#include "platform/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform::regex {
namespace {

std::vector<std::string> texts(const std::vector<Match>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.emplace_back(m.str());
  return out;
}

TEST(Regex, BadPatternThrowsWithTheFaultAndItsOffset) {
  try {
    Regex bad("a(b");
    FAIL() << "no error";
  } catch (const RegexError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("at offset 3"), std::string::npos) << what;
    EXPECT_NE(what.find("a(b"), std::string::npos) << what;
  }
}

TEST(Regex, GroupsSpansAndUnsetGroups) {
  Regex re("(a)|(b)");
  auto m = re.search("xxb");
  ASSERT_TRUE(m);
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(m->groups(), 2u);
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(), 3u);
  EXPECT_FALSE(m->matched(1));
  EXPECT_EQ(m->group(1), std::nullopt);
  EXPECT_EQ(m->start(1), Match::npos);
  EXPECT_EQ(m->str(1), "");
  EXPECT_EQ(m->group(2), std::optional<std::string_view>("b"));
  EXPECT_FALSE(m->matched(7));
  EXPECT_FALSE(re.search("xyz"));
}

TEST(Regex, UnicodeAwareClasses) {
  // \w and \d know every script; "." is one code point.
  EXPECT_TRUE(Regex("^\\w+$").full_match("Größe_日本"));
  EXPECT_TRUE(Regex("^\\d+$").full_match("٣4"));  // ARABIC-INDIC THREE
  auto m = Regex("a.b").search("xa€b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "a€b");
  EXPECT_TRUE(Regex("\\bword\\b").search("é word é"));
  EXPECT_FALSE(Regex("\\bword\\b").search("éwordé"));
}

TEST(Regex, Flags) {
  EXPECT_FALSE(Regex("^b$").search("a\nb\nc"));
  EXPECT_TRUE(Regex("^b$", MULTILINE).search("a\nb\nc"));
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a.b", DOTALL).search("a\nb"));
  EXPECT_TRUE(Regex("<P>", CASELESS).search("<p>"));
  EXPECT_TRUE(Regex("straße", CASELESS).search("STRAßE"));
  auto both = Regex("^x.y$", MULTILINE | DOTALL).find_all("x\ny\nxzy");
  EXPECT_EQ(texts(both), (std::vector<std::string>{"x\ny", "xzy"}));
}

TEST(Regex, OnlyTheLineFeedEndsALine) {
  // A carriage return is an ordinary character for "." and "$".
  auto m = Regex("^(.*)$", MULTILINE).search("ab\r\ncd");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "ab\r");
  // Without MULTILINE "$" also matches before a final line feed.
  EXPECT_TRUE(Regex("b$").search("ab\n"));
  EXPECT_FALSE(Regex("b$").search("ab\n\n"));
}

TEST(Regex, MatchAtIsAnchoredButLooksBehind) {
  Regex re("(?<!x)ab");
  EXPECT_TRUE(re.match_at("zab", 1));
  EXPECT_FALSE(re.match_at("xab", 1));
  EXPECT_FALSE(re.match_at("zzab", 1));  // would need to skip ahead
  EXPECT_FALSE(Regex("^ab").match_at("zab", 1));
  EXPECT_FALSE(re.match_at("ab", 5));    // beyond the subject
  EXPECT_TRUE(Regex("b").search("abab", 2));
  EXPECT_EQ(Regex("b").search("abab", 2)->start(), 3u);
}

TEST(Regex, FullMatchNeedsTheWholeSubject) {
  Regex re("\\d+");
  EXPECT_TRUE(re.full_match("123"));
  EXPECT_FALSE(re.full_match("123a"));
  EXPECT_FALSE(re.full_match("a123"));
}

TEST(Regex, FindAllNonOverlappingWithEmptyMatchesLikePerl) {
  EXPECT_EQ(texts(Regex("aa").find_all("aaaaa")), (std::vector<std::string>{"aa", "aa"}));
  // "x*" over "abxd": empty, empty, "x", empty after it, empty at the end.
  auto matches = Regex("x*").find_all("abxd");
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& m : matches) spans.emplace_back(m.start(), m.end());
  EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}));
  // An empty match never splits a code point.
  EXPECT_EQ(Regex("").find_all("é€").size(), 3u);
}

TEST(Regex, ReplaceWithCallbackSeesTheOriginalText) {
  Regex re("(\\w)(\\d)?");
  std::string out = re.replace("a1 b c2", [](const Match& m) {
    return "[" + std::string(m.str(1)) + (m.matched(2) ? "#" : "-") + "]";
  });
  EXPECT_EQ(out, "[a#] [b-] [c#]");
  // Replaced text is not searched again.
  EXPECT_EQ(Regex("a").replace("aa", [](const Match&) { return std::string("aa"); }), "aaaa");
  EXPECT_EQ(Regex("x*").replace("abxd", [](const Match&) { return std::string("-"); }), "-a-b--d-");
  EXPECT_EQ(Regex("z").replace("", [](const Match&) { return std::string("!"); }), "");
}

TEST(Regex, SplitKeepsCapturedGroups) {
  using Piece = std::optional<std::string>;
  EXPECT_EQ(Regex("\\x00(\\d+)\\x01").split(std::string("a\0" "12\x01" "b\0" "3\x01", 9)),
            (std::vector<Piece>{"a", "12", "b", "3", ""}));
  EXPECT_EQ(Regex("(-)|(\\+)").split("a-b+c"),
            (std::vector<Piece>{"a", "-", std::nullopt, "b", std::nullopt, "+", "c"}));
  EXPECT_EQ(Regex(",").split("a,,b"), (std::vector<Piece>{"a", "", "b"}));
  EXPECT_EQ(Regex(",").split(""), (std::vector<Piece>{""}));
}

TEST(Regex, InvalidUtf8SubjectsDoNotFail) {
  std::string bad = "ab\xff\xfe" "cd";
  Regex re("\\w+");
  EXPECT_EQ(texts(re.find_all(bad)), (std::vector<std::string>{"ab", "cd"}));
  // An empty match at every boundary; each bad byte is stepped over alone.
  std::vector<std::size_t> starts;
  for (const auto& m : Regex("").find_all(bad)) starts.push_back(m.start());
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  // Anchored means at that offset, even right before ill-formed bytes.
  EXPECT_FALSE(Regex("c").match_at(bad, 1));
  EXPECT_FALSE(Regex("x*c").match_at(bad, 2));
  EXPECT_TRUE(Regex("c").match_at(bad, 4));
  EXPECT_FALSE(Regex("ab").full_match(bad));
  EXPECT_EQ(Regex("x").replace(bad, [](const Match&) { return std::string(); }), bad);
}

TEST(Regex, LargeLinearMatchStaysWithinItsBudget) {
  // Twenty million characters of lazy scan: more steps than PCRE2's default
  // limit, well inside a budget that grows with the subject.
  std::string big = "<<" + std::string(20'000'000, 'a') + ">>";
  auto m = Regex("<<(.*?)>>", DOTALL).search(big);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(1) - m->start(1), 20'000'000u);
}

TEST(Regex, ManyMatchesOverALargeSubjectStayLinear) {
  // PCRE2 would check the UTF-8 of the rest of the subject on every call; one
  // scan checks it once.
  std::string subject;
  for (int i = 0; i < 200'000; ++i) subject += "**é ";
  auto started = std::chrono::steady_clock::now();
  std::size_t count = 0;
  Regex("\\*\\*([^<>\\n]+?)\\*\\*").for_each(subject, [&](const Match&) { ++count; });
  EXPECT_EQ(count, 100'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Regex, RunawayBacktrackingStopsWithAnError) {
  Regex re("(a+)+$");
  std::string subject = std::string(40, 'a') + "b";
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(re.search(subject), RegexError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  static const Regex re("(\\d+)-(\\d+)");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string s = "x" + std::to_string(t) + "-" + std::to_string(i) + "y";
        auto m = re.search(s);
        if (m && m->str(1) == std::to_string(t) && m->str(2) == std::to_string(i)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 2000);
}

TEST(Regex, MovedRegexKeepsWorking) {
  Regex a("b+");
  Regex b(std::move(a));
  EXPECT_EQ(b.search("abbc")->str(), "bb");
  Regex c("x");
  c = std::move(b);
  EXPECT_EQ(c.search("abbc")->str(), "bb");
}

}  // namespace
}  // namespace platform::regex
