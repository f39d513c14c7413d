#include "vardeko/format/quotes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardeko::format {
namespace {

TEST(ConvertBlockquotes, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"&gt;", "<blockquote></blockquote>"},
      {"&gt;  two", "<blockquote> two</blockquote>"},
      {"&gt;\tx", "<blockquote>x</blockquote>"},
      {"x &gt; y", "x &gt; y"},
      {" \t&gt; indented", "<blockquote>indented</blockquote>"},
      {"a\n&gt; last", "a\n<blockquote>last</blockquote>"},
      {"&gt; q\n", "<blockquote>q</blockquote>\n"},
      {"&gt; a\r\n&gt; b\r\nc", "<blockquote>a\r\nb\r</blockquote>\nc"},
      {"Intro\n&gt; first\n&gt;\n   &gt;second\nafter",
       "Intro\n<blockquote>first\n\nsecond</blockquote>\nafter"},
      {"&gt; a\n\n&gt; b", "<blockquote>a</blockquote>\n\n<blockquote>b</blockquote>"},
      {"&gt;&gt; b", "<blockquote>&gt; b</blockquote>"},
      {"\n\n", "\n\n"},
      {"&gt ; no", "&gt ; no"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_convert_blockquotes(in), want) << in;
}

TEST(ConvertBlockquotes, DeepQuotingIsOneLevel) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "&gt;";
  std::string out = _convert_blockquotes(deep + " x");
  EXPECT_EQ(out, "<blockquote>" + deep.substr(4) + " x</blockquote>");
}

}  // namespace
}  // namespace vardeko::format
