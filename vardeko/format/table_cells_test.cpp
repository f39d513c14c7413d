#include "vardeko/format/table_cells.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/regex.hpp"

namespace vardeko::format {
namespace {

std::string P(std::size_t index) { return placeholder(index); }

std::string bold(const std::string& key) { return "<b>" + key + "</b>"; }

TEST(TableLines, Verdicts) {
  struct Verdict {
    std::string line;
    bool tight;
    bool loose;
    bool table_line;
  };
  const std::vector<Verdict> verdicts = {
      {"| a | b |", true, false, true},
      {"|a|", true, false, true},
      {" | x | ", true, false, true},
      {"| a", false, false, false},
      {"a | b", false, true, true},
      {"key | value", false, true, true},
      {"a | b | c", false, true, true},
      {"a|b", false, false, false},
      {"a |b", false, false, false},
      {"x || y", false, false, false},
      {"|---|", true, false, true},
      {"|---|---|", true, false, true},
      {"| --- | --- |", true, false, true},
      {"--- | ---", false, false, true},
      {":--|--:", false, false, true},
      {"--|--", false, false, true},
      {"-|-", false, false, false},
      {"---", false, false, false},
      {"\u2502 a \u2502 b \u2502", true, false, true},
      {"a \u2502 b", false, true, true},
      {"a\u00A0|\u00A0b", false, true, true},  // the no-break space is white space
      {"a\x1c|\x1c" "b", false, true, true},   // so is U+001C
      {"", false, false, false},
      {"    ", false, false, false},
  };
  for (const auto& v : verdicts) {
    EXPECT_EQ(_is_tight_row(v.line), v.tight) << v.line;
    EXPECT_EQ(_is_loose_row(v.line), v.loose) << v.line;
    EXPECT_EQ(_is_table_line(v.line), v.table_line) << v.line;
  }
}

TEST(TableLines, SeparatorRows) {
  for (std::string_view row : {"|---|---|", "| --- | --- |", "--- | ---", ":--|--:", "--|--", "|:---:|---:|",
                               "-- | -- | --", "--\u3000|\u3000--"}) {
    EXPECT_TRUE(matches_table_sep(row)) << row;
  }
  for (std::string_view row : {"|---|", "-|-", "---", "--|-", "--|--x", "a|--", "--||--", "::--|--", "", "|"}) {
    EXPECT_FALSE(matches_table_sep(row)) << row;
  }
}

// The separator test reads rows directly instead of running the pattern; on
// random rows of its alphabet both must agree.
TEST(TableLines, SeparatorTestAgreesWithThePattern) {
  const platform::regex::Regex pattern("^[" + std::string(WHITE) + "]*\\|?[" + std::string(WHITE) +
                                       "]*:?-{2,}:?[" + std::string(WHITE) + "]*(?:\\|[" + std::string(WHITE) +
                                       "]*:?-{2,}:?[" + std::string(WHITE) + "]*)+\\|?[" + std::string(WHITE) +
                                       "]*$");
  const std::vector<std::string> alphabet = {"|", "|", "--", "---", "-", ":", " ", "\t", "a", "\u3000"};
  std::mt19937 random(7);
  int rows_that_match = 0;
  for (int i = 0; i < 40'000; ++i) {
    std::string row;
    int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) row += alphabet[random() % alphabet.size()];
    std::string stripped(strip(row));
    bool want = pattern.search(stripped).has_value();
    rows_that_match += want;
    EXPECT_EQ(matches_table_sep(stripped), want) << stripped;
  }
  EXPECT_GT(rows_that_match, 200);
}

TEST(TableStarts, Table) {
  struct Start {
    std::vector<std::string_view> lines;
    bool starts;
  };
  const std::vector<Start> starts = {
      {{"a | b", "c | d"}, true},
      {{"a | b", "--- | ---"}, true},
      {{"a | b"}, false},
      {{"a | b", ""}, false},
      {{"a | b", "plain text"}, false},
      {{"--- | ---"}, true},
      {{"|x|"}, true},
      {{"| a", "|x|"}, false},
      {{"plain"}, false},
  };
  for (const auto& s : starts) EXPECT_EQ(_starts_table(s.lines, 0), s.starts) << s.lines[0];
  // No rule looks at the line before.
  EXPECT_FALSE(_starts_table({"| a | b |", "a | b"}, 1));
}

TEST(SplitTableRow, Cells) {
  using Cells = std::vector<std::string>;
  EXPECT_EQ(_split_table_row("| a | b |"), (Cells{"a", "b"}));
  EXPECT_EQ(_split_table_row("a | b | c"), (Cells{"a", "b", "c"}));
  EXPECT_EQ(_split_table_row("|a||b|"), (Cells{"a", "", "b"}));
  EXPECT_EQ(_split_table_row("|"), (Cells{""}));
  EXPECT_EQ(_split_table_row("||"), (Cells{""}));
  EXPECT_EQ(_split_table_row(""), (Cells{""}));
  EXPECT_EQ(_split_table_row("plain"), (Cells{"plain"}));
  EXPECT_EQ(_split_table_row(":--|--:"), (Cells{":--", "--:"}));
  EXPECT_EQ(_split_table_row("\u2502 x \u2502 y \u2502"), (Cells{"x", "y"}));
  EXPECT_EQ(_split_table_row("| a\\| b |"), (Cells{"a\\", "b"}));  // no escape is recognised
  EXPECT_EQ(_normalize_table_line(" \u2502a\u2503 "), " |a\u2503 ");
}

TEST(PlainWidth, CountsWhatTheReaderSees) {
  const Stash none;
  EXPECT_EQ(_plain_width("**Total** &amp; ~~old~~", none), 11u);
  EXPECT_EQ(_plain_width("a_b", none), 2u);
  EXPECT_EQ(_plain_width("日本", none), 2u);
  EXPECT_EQ(_plain_width("\U0001F600", none), 1u);
  EXPECT_EQ(_plain_width("&amp;amp;", none), 5u);
  EXPECT_EQ(_plain_width("e\u0301", none), 2u);  // a combining mark counts one
  const Stash stash = {"<code>x &lt; y</code>", "<b>docs</b> \u2014 <code>a.md</code>"};
  EXPECT_EQ(_plain_width("see " + P(0) + " and " + P(1), stash), 25u);
  EXPECT_EQ(_plain_width(P(9), stash), 0u);
  EXPECT_EQ(_plain_width(P(0), Stash{"*"}), 0u);
  // A placeholder inside a fragment is not expanded again: its raw code points count.
  EXPECT_EQ(_plain_width(P(1), Stash{"ab", "<a href=\"x\">" + P(0) + "</a>"}), 3u);
  // Digits of any script name the entry by their value.
  EXPECT_EQ(_plain_width(std::string(1, '\0') + "\u0661\x01", Stash{"zero", "one"}), 3u);
}

TEST(TrimCell, Cuts) {
  const Stash none;
  EXPECT_EQ(_trim_cell(std::string(200, 'a'), none), std::string(160, 'a') + "\u2026");
  EXPECT_EQ(_trim_cell(std::string(160, 'a'), none), std::string(160, 'a'));
  EXPECT_EQ(_trim_cell("abcdefghijklmnopqrstuvwxyz0123", none, 10), "abcdefghijklmnopqrstuvwx\u2026");
  EXPECT_EQ(_trim_cell("aaa bbb ccc ddd eee fff ggg hhh", none, 24), "aaa bbb ccc ddd eee fff\u2026");
  std::string starred = "**" + std::string(159, 'x') + "**";
  EXPECT_EQ(_trim_cell(starred, none), starred);
  const Stash ten = {"<code>0123456789</code>"};
  EXPECT_EQ(_trim_cell(P(0) + std::string(30, 'z'), ten, 24), P(0) + std::string(14, 'z') + "\u2026");
  EXPECT_EQ(_trim_cell(std::string(20, 'a') + P(0) + "b", ten, 24), std::string(20, 'a') + "\u2026");
  const Stash thirty = {"<code>" + std::string(30, 'w') + "</code>"};
  EXPECT_EQ(_trim_cell(P(0) + "xxxxx", thirty, 24), P(0) + "\u2026");
  EXPECT_EQ(_trim_cell(std::string(200, ' '), none), std::string(160, ' ') + "\u2026");
  // Code points, not bytes: 170 Cyrillic letters are cut after 160.
  std::string cyrillic;
  for (int i = 0; i < 170; ++i) cyrillic += "ж";
  std::string want;
  for (int i = 0; i < 160; ++i) want += "ж";
  EXPECT_EQ(_trim_cell(cyrillic, none), want + "\u2026");
}

TEST(LabelCell, CleansAndBolds) {
  int calls = 0;
  WrapBold counting = [&](const std::string& key) {
    ++calls;
    return bold(key);
  };
  EXPECT_EQ(_label_cell("**Name**", counting), "<b>Name</b>");
  EXPECT_EQ(_label_cell("***x***", counting), "<b>x</b>");
  EXPECT_EQ(_label_cell("snake_case", counting), "<b>snakecase</b>");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(_label_cell(" ** ", counting), "");
  EXPECT_EQ(_label_cell("", counting), "");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vardeko::format
