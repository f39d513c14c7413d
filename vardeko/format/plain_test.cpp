#include "vardeko/format/plain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vardeko/format/telegram_html.hpp"

namespace vardeko::format {
namespace {

TEST(HtmlToPlain, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"<b>Done</b> &amp; saved<br/>next<pre><code>x = 1</code></pre><blockquote>q</blockquote>\n\n\n\nend &lt;b&gt;",
       "Done & saved\nnextx = 1\nq\n\nend <b>"},
      {"<P>a</P><P>b</P>", "a\nb"},
      {"<p>a</p>b", "a\nb"},
      {"a<br class=x>b", "ab"},
      {"a<br>b<BR>c<br />d<br\t/>e", "a\nb\nc\nd\ne"},
      {"&nbsp;x&nbsp;", "x"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
      {"<pre >x</pre >y", "xy"},
      {"<a href=\"https://h\">label</a>", "label"},
      {"<blockquote expandable>q</blockquote>z", "q\nz"},
      {"<prefix>a</prefix>", "a"},
      {"<p<p>x", "x"},
      {"1 < 2 and 3 > 2", "1  2"},
      {"a < b", "a < b"},
      {"<PRE>x</Pre>", "x"},
      {"&#x41;&#66;&notin;&amp;lt;", "AB\u2209&lt;"},
      {"  \u3000text\u2028 ", "text"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_to_plain(in), want) << in;
}

TEST(HtmlToPlain, UndoesTheConversion) {
  std::string html = to_telegram_html("## Title\n- **a** & `b < c`\n> quote\n[link](https://h/x)");
  // The closing tag of the quote adds its own line feed.
  EXPECT_EQ(html_to_plain(html), "Title\n\u2022 a & b < c\nquote\n\nlink");
}

TEST(HtmlToPlain, UnclosedTagsStayLinear) {
  std::string text;
  for (int i = 0; i < 100'000; ++i) text += "<p<br<pre <x ";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(html_to_plain(text), text.substr(0, text.size() - 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vardeko::format
