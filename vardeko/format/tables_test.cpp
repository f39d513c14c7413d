#include "vardeko/format/tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardeko::format {
namespace {

std::string bold(const std::string& key) { return key.empty() ? "" : "<b>" + key + "</b>"; }

std::string lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

std::string convert(const std::vector<std::string>& input, const Stash& stash = {}) {
  return _convert_tables(lines(input), bold, stash);
}

TEST(ConvertTables, WorkedExamples) {
  EXPECT_EQ(convert({"Summary:", "| Setting | Value |", "|---|---|", "| Model | large |", "| Effort | high |", "Done."}),
            lines({"Summary:", "<blockquote><b>Model</b> \u2014 large", "<b>Effort</b> \u2014 high</blockquote>",
                   "Done."}));
  EXPECT_EQ(convert({"| Name | Status | Notes |", "|------|:------:|-------|", "| api | up | |",
                     "| worker | down | restarts every 5 min |"}),
            lines({"<blockquote><b>Name</b> api", "<b>Status</b> up", "", "<b>Name</b> worker",
                   "<b>Status</b> down", "<b>Notes</b> restarts every 5 min</blockquote>"}));
  EXPECT_EQ(convert({"Key | Value", "--- | ---", "Path | /usr/local/share/very/long/directory/name/here",
                     "Mode | fast"}),
            lines({"<blockquote><b>Path</b>", "/usr/local/share/very/long/directory/name/here", "",
                   "<b>Mode</b> \u2014 fast</blockquote>"}));
  EXPECT_EQ(convert({"| a | b |", "|---|---|", "| 1 | 2 | 3 |", "| 4 |"}),
            lines({"<blockquote><b>a</b> 1", "<b>b</b> 2", "3", "", "<b>a</b> 4</blockquote>"}));
  EXPECT_EQ(convert({"| x | y | z |", "| 1 | 2 | 3 |"}),
            lines({"<blockquote>x", "y", "z", "", "1", "2", "3</blockquote>"}));
}

TEST(ConvertTables, TextWithoutTablesComesBackUnchanged) {
  for (std::string text : {"", "plain", "a\n\nb\n", "a | b\n\nc", "| a\nb", "x || y\n-|-\n---"}) {
    EXPECT_EQ(_convert_tables(text, bold, {}), text);
  }
}

TEST(ConvertTables, HeaderAndSeparatorPlacement) {
  // Header and separator only: the header renders as the one body row.
  EXPECT_EQ(convert({"| k | v |", "|---|---|"}), "<blockquote><b>k</b> \u2014 v</blockquote>");
  // A separator first or in the middle: the first row is still the header.
  EXPECT_EQ(convert({"|---|---|", "| h1 | h2 |", "| a | b |"}), "<blockquote><b>a</b> \u2014 b</blockquote>");
  EXPECT_EQ(convert({"| h1 | h2 |", "| a | b |", "|---|---|", "| c | d |"}),
            lines({"<blockquote><b>a</b> \u2014 b", "<b>c</b> \u2014 d</blockquote>"}));
  // A blank first row is dropped before the header is chosen.
  EXPECT_EQ(convert({"|  |  |", "|---|---|", "| h1 | h2 |", "| a | b |"}),
            "<blockquote><b>a</b> \u2014 b</blockquote>");
  // The box-drawing bar works as a pipe, separator rows included.
  EXPECT_EQ(convert({"\u2502 k \u2502 v \u2502", "\u2502---\u2502---\u2502", "\u2502 a \u2502 b \u2502"}),
            "<blockquote><b>a</b> \u2014 b</blockquote>");
  // Two tables back to back are one block with the first header.
  EXPECT_EQ(convert({"| h | i |", "|---|---|", "| a | b |", "| H | I | J |", "|---|---|---|", "| c | d | e |"}),
            lines({"<blockquote><b>h</b> a", "<b>i</b> b", "", "<b>h</b> H", "<b>i</b> I", "J", "",
                   "<b>h</b> c", "<b>i</b> d", "e</blockquote>"}));
}

TEST(ConvertTables, BlocksThatRenderToNothingVanish) {
  EXPECT_EQ(convert({"before", "| a |", "| b |", "after"}), lines({"before", "after"}));
  EXPECT_EQ(convert({"before", "|---|---|", "|---|---|", "after"}), lines({"before", "after"}));
  EXPECT_EQ(convert({"before", "|  |  |", "| | |", "after"}), lines({"before", "after"}));
  // The one-column table of a card with single values: "| --- |" is no separator row.
  EXPECT_EQ(convert({"**T**", "", "| Col 1 |", "| --- |", "| x |", "", "end"}), lines({"**T**", "", "", "end"}));
}

TEST(ConvertTables, KeyValueRows) {
  // Both empty: no block; value empty: cleaned bold key (or the bare key);
  // key empty: the value alone.
  EXPECT_EQ(convert({"| k | v |", "|---|---|", "| | |", "| **my_key** | |", "| ** | |", "| | only |"}),
            lines({"<blockquote><b>mykey</b>", "**", "only</blockquote>"}));
  // 44 visible characters stay inline, 45 stack every block of the table.
  std::string key(20, 'k');
  EXPECT_EQ(convert({"| a | b |", "|---|---|", "| " + key + " | " + std::string(21, 'v') + " |"}),
            "<blockquote><b>" + key + "</b> \u2014 " + std::string(21, 'v') + "</blockquote>");
  EXPECT_EQ(convert({"| a | b |", "|---|---|", "| " + key + " | " + std::string(22, 'v') + " |", "| | x |",
                     "| y | |"}),
            lines({"<blockquote><b>" + key + "</b>", std::string(22, 'v'), "", "x", "", "<b>y</b></blockquote>"}));
  // Markers and references count as they read: "**a**" is one, "&amp;" one.
  EXPECT_EQ(convert({"| a | b |", "|---|---|", "| **" + key + "** | &amp;" + std::string(20, 'v') + " |"}),
            "<blockquote><b>**" + key + "**</b> \u2014 &amp;" + std::string(20, 'v') + "</blockquote>");
}

TEST(ConvertTables, CardRows) {
  // Empty cells are left out; a marker-only header cell gives no label.
  EXPECT_EQ(convert({"| **Name** | ** | C |", "|---|---|---|", "| a |  | c |", "| | b | |"}),
            lines({"<blockquote><b>Name</b> a", "<b>C</b> c", "", "b</blockquote>"}));
  // A body row wider than the header: its extra cells stand without a label.
  EXPECT_EQ(convert({"| h | i |", "|---|---|", "| a | b | c |"}),
            lines({"<blockquote><b>h</b> a", "<b>i</b> b", "c</blockquote>"}));
}

TEST(ConvertTables, RowCapAndCellLimit) {
  std::vector<std::string> input = {"| k | v |", "|---|---|"};
  for (int i = 0; i < 203; ++i) input.push_back("| r" + std::to_string(i) + " | x |");
  std::string out = convert(input);
  EXPECT_TRUE(out.starts_with("<blockquote><b>r0</b> \u2014 x\n"));
  EXPECT_TRUE(out.ends_with("<b>r199</b> \u2014 x\n\u2026 +3 more</blockquote>")) << out.substr(out.size() - 80);
  EXPECT_EQ(out.find("r200"), std::string::npos);
  // After cards the overflow line still follows a single line break.
  std::vector<std::string> cards = {"| a | b | c |", "|---|---|---|"};
  for (int i = 0; i < 201; ++i) cards.push_back("| 1 | 2 | 3 |");
  EXPECT_TRUE(convert(cards).ends_with("<b>c</b> 3\n\u2026 +1 more</blockquote>"));
  // Body cells are cut to 160; header cells are not.
  std::string long_cell(200, 'z');
  EXPECT_EQ(convert({"| " + long_cell + " | b | c |", "|---|---|---|", "| " + long_cell + " | y | w |"}),
            lines({"<blockquote><b>" + long_cell + "</b> " + std::string(160, 'z') + "\u2026", "<b>b</b> y",
                   "<b>c</b> w</blockquote>"}));
}

TEST(ConvertTables, PlaceholdersStayWholeAndCodeStaysOutOfBold) {
  Stash stash = {"<code>a|b</code>", "<a href=\"https://h\">docs</a>"};
  WrapBold wrap_bold = [&stash](const std::string& key) { return _wrap(stash, "b", key); };
  std::string text = lines({"| key | value |", "|---|---|", "| " + placeholder(0) + " | " + placeholder(1) + " |",
                            "| x " + placeholder(0) + " | y |"});
  EXPECT_EQ(_convert_tables(text, wrap_bold, stash),
            lines({"<blockquote>" + placeholder(0) + " \u2014 " + placeholder(1),
                   "<b>x </b>" + placeholder(0) + " \u2014 y</blockquote>"}));
}

TEST(ConvertTables, WideRowsWithManyRowsStayCheap) {
  // A first row of 50,000 cells over 5,000 two-cell rows: rendering must not
  // pad every row to the widest.
  std::string wide = "|";
  for (int i = 0; i < 50'000; ++i) wide += " h |";
  std::vector<std::string> input = {wide, "|---|---|"};
  for (int i = 0; i < 5'000; ++i) input.push_back("| x | y |");
  std::string out = convert(input);
  EXPECT_TRUE(out.starts_with("<blockquote><b>h</b> x\n<b>h</b> y\n\n")) << out.substr(0, 60);
}

}  // namespace
}  // namespace vardeko::format
