#include "vardeko/format/cards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardeko::format {
namespace {

std::string lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

TEST(MarkdownTable, Examples) {
  EXPECT_EQ(markdown_table({"Name", "Note"},
                           {{"alpha", "a|b"}, {"", "  "}, {"beta", "x\\|y"}, {"de  lta", "line1\nline2"}}),
            lines({"| Name | Note |", "| --- | --- |", "| alpha | a\\|b |", "| beta | x\\|y |",
                   "| de lta | line1 line2 |"}));
  EXPECT_EQ(markdown_table({"A", "B", "C"}, {{"1"}, {"2", "3", "4", "5"}}),
            lines({"| A | B | C |", "| --- | --- | --- |", "| 1 |  |  |", "| 2 | 3 | 4 |"}));
}

TEST(MarkdownTable, EdgeCases) {
  EXPECT_EQ(markdown_table({}, {{"x"}}), "");
  EXPECT_EQ(markdown_table({"A"}, {}), "");
  EXPECT_EQ(markdown_table({"A"}, {{" "}, {"\u3000\n"}}), "");
  EXPECT_EQ(markdown_table({"a|b", "c"}, {{"1", "2"}}), lines({"| a\\|b | c |", "| --- | --- |", "| 1 | 2 |"}));
  EXPECT_EQ(markdown_table({""}, {{"x"}}), lines({"|  |", "| --- |", "| x |"}));
  EXPECT_EQ(markdown_table({"A"}, {{"", "beyond"}}), "");
  // Pipes after backslash runs: odd runs stay, even runs gain one.
  EXPECT_EQ(markdown_table({"A"}, {{"p\\\\|q"}, {"||"}, {"\\\\\\|"}}),
            lines({"| A |", "| --- |", "| p\\\\\\|q |", "| \\|\\| |", "| \\\\\\| |"}));
  // White space of any kind collapses; the blank test comes before it.
  EXPECT_EQ(markdown_table({"A", "B"}, {{"\u00A0a\u2003\u2003b\t", "\x1c"}}),
            lines({"| A | B |", "| --- | --- |", "| a b |  |"}));
}

TEST(CommandCard, Examples) {
  EXPECT_EQ(command_card("Status", {.rows = std::vector<Row>{{"Mode", "fast"}, {"Lane", "main"}},
                                    .footer = "Reply with a number.\n"}),
            lines({"**Status**", "", "| Field | Value |", "| --- | --- |", "| Mode | fast |", "| Lane | main |", "",
                   "Reply with a number."}));
  EXPECT_EQ(command_card("Queue", {.rows = std::vector<Row>{{"1", "docs", "running"}, {"2"}}}),
            lines({"**Queue**", "", "| Col 1 | Col 2 | Col 3 |", "| --- | --- | --- |", "| 1 | docs | running |",
                   "| 2 |  |  |"}));
  EXPECT_EQ(command_card("Pick", {.rows = std::vector<Row>{{"x", "y"}}, .headers = std::vector<std::string>{"Key"}}),
            lines({"**Pick**", "", "| Key |", "| --- |", "| x |"}));
  EXPECT_EQ(command_card("T", {.rows = std::vector<Row>{{}, {}}, .footer = "\n  indented\n\n"}),
            lines({"**T**", "", "  indented"}));
}

TEST(CommandCard, EdgeCases) {
  EXPECT_EQ(command_card(""), "****");
  EXPECT_EQ(command_card(" T|x "), "** T|x **");
  EXPECT_EQ(command_card("T", {.rows = std::vector<Row>{}, .footer = "f"}), lines({"**T**", "", "f"}));
  EXPECT_EQ(command_card("T", {.rows = std::vector<Row>{{"a", "b"}}, .headers = std::vector<std::string>{}}), "**T**");
  EXPECT_EQ(command_card("T", {.rows = std::vector<Row>{{"a"}}}), lines({"**T**", "", "| Col 1 |", "| --- |", "| a |"}));
  EXPECT_EQ(command_card("T", {.rows = std::vector<Row>{{"a", "b"}, {"c"}}}),
            lines({"**T**", "", "| Field | Value |", "| --- | --- |", "| a | b |", "| c |  |"}));
  EXPECT_EQ(command_card("T", {.footer = "\n\nNote\n"}), lines({"**T**", "", "Note"}));
  EXPECT_EQ(command_card("T", {.footer = "  Note  "}), lines({"**T**", "", "  Note  "}));
  EXPECT_EQ(command_card("T", {.footer = " \n\t "}), "**T**");
  EXPECT_EQ(command_card("T", {.footer = "a\nb"}), lines({"**T**", "", "a", "b"}));
}

}  // namespace
}  // namespace vardeko::format
