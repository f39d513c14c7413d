#include "platform/html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace platform::html {
namespace {

TEST(HtmlEscape, TextAndAttributeForms) {
  EXPECT_EQ(escape("a < b && c > \"d\" 'e'"), "a &lt; b &amp;&amp; c &gt; \"d\" 'e'");
  EXPECT_EQ(escape("a < b && c > \"d\" 'e'", true), "a &lt; b &amp;&amp; c &gt; &quot;d&quot; &#x27;e&#x27;");
  EXPECT_EQ(escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape(""), "");
  EXPECT_EQ(escape("日本"), "日本");
}

TEST(HtmlUnescape, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"&amp;", "&"},
      {"&amp", "&"},
      {"&AMP;", "&"},
      {"&ampx", "&x"},
      {"&amp-x;", "&-x;"},
      {"&notit;", "\u00ACit;"},      // legacy "not" without ";", longest match
      {"&notin;", "\u2209"},
      {"&copy2024", "\u00A92024"},
      {"&frac12x", "\u00BDx"},
      {"&aacute&Aacute;", "\u00E1\u00C1"},
      {"&lt&gt", "<>"},
      {"&Lt;", "\u226A"},
      {"&Lt", "&Lt"},                // "Lt" is no legacy name
      {"&thetasym;", "\u03D1"},
      {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&nbsp;x&nbsp;", "\u00A0x\u00A0"},
      {"&NewLine;", "\n"},
      {"&foo;", "&foo;"},
      {"&", "&"},
      {"&;", "&;"},
      {"& amp;", "& amp;"},
      {"&&amp;", "&&"},
      {"&amp;lt;", "&lt;"},          // one pass only
      {"&#65;", "A"},
      {"&#65", "A"},
      {"&#0065;x", "Ax"},
      {"&#x41;", "A"},
      {"&#X41", "A"},
      {"&#x1F600;", "\U0001F600"},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#", "&#"},
      {"&#a;", "&#a;"},
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#xDFFF;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999999;", "\uFFFD"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#128;", "\u20AC"},
      {"&#x81;", "\u0081"},          // no windows-1252 character there
      {"&#x9F;", "\u0178"},
      {"&#150;", "\u2013"},
      {"&#xA0;", "\u00A0"},
      {"&#13;", "\r"},
      {"&#1;", std::string("\x01")},  // controls other than C1 stay
      {"&#xFFFF;", "\uFFFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescape(in), want) << in;
}

TEST(HtmlUnescape, EveryNameOfTheTableDecodes) {
  // A sample across the table's range, each with and without trailing text.
  EXPECT_EQ(unescape("&AElig;&zwnj;&Zscr;&ycirc;&ycirc"), "\u00C6\u200C\U0001D4B5\u0177&ycirc");  // "ycirc" needs its ";"
  EXPECT_EQ(unescape("&semi;&excl;"), ";!");
}

TEST(HtmlUnescape, LongInputStaysLinear) {
  // Many ampersands that start no reference, and long letter runs.
  std::string text;
  for (int i = 0; i < 50'000; ++i) text += "&abcdefghijklmnopqrstuvwxyzabcdefghij";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(unescape(text), text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace platform::html
