#include "vardeko/format/telegram_html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "platform/regex.hpp"
#include "vardeko/format/cards.hpp"
#include "vardeko/format/text.hpp"

namespace vardeko::format {
namespace {

struct Case {
  std::string in;
  std::string out;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(to_telegram_html(c.in), c.out) << "input: " << c.in;
}

TEST(ToTelegramHtml, WorkedExample) {
  expect_all({{"## Status\n- **build**: `ok`\n- [x] tests\nSee [log](https://h/l) & <https://h/r>",
               "<b>Status</b>\n\u2022 <b>build</b>: <code>ok</code>\n\u2022 \u2611 tests\n"
               "See <a href=\"https://h/l\">log</a> &amp; <a href=\"https://h/r\">https://h/r</a>"}});
}

TEST(ToTelegramHtml, Headers) {
  expect_all({
      {"", ""},
      {"## Setup **guide**", "<b>Setup guide</b>"},
      {"## my_var and **x**", "<b>myvar and x</b>"},
      {"# Title #", "<b>Title #</b>"},
      {"#hashtag", "#hashtag"},
      {"####### seven", "####### seven"},
      {"###### six", "<b>six</b>"},
      {"   ## indented  \t", "<b>indented</b>"},
      {"## Use `x`", "<b>Use </b><code>x</code>"},
      {"# ", "# "},
      {"# **", ""},
      {"#   ", "<b> </b>"},  // the last blank is left over as the header text
      {"a\n# b\nc", "a\n<b>b</b>\nc"},
  });
}

TEST(ToTelegramHtml, Emphasis) {
  expect_all({
      {"**Run** `ls -la` *now*", "<b>Run</b> <code>ls -la</code> <i>now</i>"},
      {"**a `c` b**", "<b>a </b><code>c</code><b> b</b>"},
      {"***both*** and __bold__ and ~~gone~~ and _it_ and snake_case_name",
       "<b><i>both</i></b> and <b>bold</b> and <s>gone</s> and <i>it</i> and snake_case_name"},
      {"~~a~~~~b~~", "<s>ab</s>"},
      {"**a** **b**", "<b>a</b> <b>b</b>"},
      {"*a **b** c*", "*a <b>b</b> c*"},
      {"2 * 3 * 4", "2 * 3 * 4"},
      {"*italic*text", "<i>italic</i>text"},
      {"__init__", "<b>init</b>"},
      {"my__var__name", "my<b>var</b>name"},
      {"snake_case_name", "snake_case_name"},
      {"*not\nitalic*", "*not\nitalic*"},
      {"**unbalanced", "**unbalanced"},
      {"~~x", "~~x"},
      {"_a _b _c", "_a _b _c"},
      {"*a *b *c", "*a *b *c"},
      {"Привет **мир** _ünïcode_ 日本語 `コード`",
       "Привет <b>мир</b> <i>ünïcode</i> 日本語 <code>コード</code>"},
      {"日本_語_", "日本_語_"},  // a letter of any script blocks the underscore form
      {"*\u3000x*", "*\u3000x*"},  // ideographic space is white space
  });
}

TEST(ToTelegramHtml, EscapingAndCode) {
  expect_all({
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"say \"hi\" & it's", "say \"hi\" &amp; it's"},
      {"`<b>`", "<code>&lt;b&gt;</code>"},
      {"```py\nif a < b:\n    print('x')\n```", "<pre>if a &lt; b:\n    print('x')\n</pre>"},
      {"```\n\n\n\nx\n```", "<pre>\nx\n</pre>"},
      {"```abc```", "<pre></pre>"},
      {"``x``", "`<code>x</code>`"},
      {"\\`x` and `y`", "`x<code> and </code>y`"},
      {"\\\\`x`", "\\<code>x</code>"},  // an even run of backslashes does not escape
      {"```\n**not bold** [x](https://h) <https://h>\n```",
       "<pre>**not bold** [x](https://h) &lt;https://h&gt;\n</pre>"},
      {"`[x](https://h)` and `a|b`", "<code>[x](https://h)</code> and <code>a|b</code>"},
      {"```unclosed\ncode", "```unclosed\ncode"},
      {"one\n\n\n\ntwo", "one\n\ntwo"},
  });
}

TEST(ToTelegramHtml, ListsTaskBoxesAndRules) {
  expect_all({
      {"- [ ] buy milk\n- [x] done\n* item\n  + nested", "\u2022 \u2610 buy milk\n\u2022 \u2611 done\n\u2022 item\n  \u2022 nested"},
      {"- [X] Done", "\u2022 \u2611 Done"},
      {"- **done**: yes", "\u2022 <b>done</b>: yes"},
      {"1. one", "1. one"},
      {"---", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"***", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"___", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"* * *", "\u2022 * *"},
  });
}

TEST(ToTelegramHtml, Links) {
  expect_all({
      {"See [docs](https://h/a?b=1&c=2)", "See <a href=\"https://h/a?b=1&amp;c=2\">docs</a>"},
      {"![](https://h/p.png)", "<a href=\"https://h/p.png\">image</a>"},
      {"![chart](https://h/c.png)", "<a href=\"https://h/c.png\">chart</a>"},
      {"[x](https://h/a \"Title\")", "<a href=\"https://h/a\">x</a>"},
      {"[x](https://h/a 'Title')", "<a href=\"https://h/a\">x</a>"},
      {"[x](HTTPS://H/A)", "<a href=\"HTTPS://H/A\">x</a>"},
      {"[x](tg://resolve?domain=y)", "<a href=\"tg://resolve?domain=y\">x</a>"},
      {"[x](https://h/a\"b)", "<a href=\"https://h/a&quot;b\">x</a>"},
      {"[x](https://h/it's)", "<a href=\"https://h/it&#x27;s\">x</a>"},
      {"<https://h/x>", "<a href=\"https://h/x\">https://h/x</a>"},
      {"<HTTPS://h/x>", "&lt;HTTPS://h/x&gt;"},
      {"[report](file:///tmp/r.txt)", "<b>report</b> \u2014 <code>/tmp/r.txt</code>"},
      {"[x](file://localhost/etc/hosts)", "<b>x</b> \u2014 <code>/etc/hosts</code>"},
      {"[x](FILE://LocalHost/x)", "<b>x</b> \u2014 <code>/x</code>"},
      {"[notes.md](notes.md)", "<code>notes.md</code>"},
      {"[ docs ](docs)", "<code>docs</code>"},
      {"[me](ftp://h/f)", "<b>me</b> \u2014 <code>ftp://h/f</code>"},
      {"[x](<path with spaces.txt>)", "<b>x</b> \u2014 <code>path with spaces.txt</code>"},
      {"[a](< >)", "<b>a</b> \u2014 <code></code>"},
      {"[a](<>)", "<b>a</b> \u2014 <code>&lt;&gt;</code>"},
      {"[w](https://h/Foo_(bar))", "<a href=\"https://h/Foo_(bar\">w</a>)"},
      {"[`cfg`](https://h/x)", "<a href=\"https://h/x\"><code>cfg</code></a>"},
      {"**see [docs](https://h/x)**", "<b>see <a href=\"https://h/x\">docs</a></b>"},
      {"**[a](b.md)**", "<b>a</b> \u2014 <code>b.md</code>"},
      {"[**x**](https://h/x)", "<a href=\"https://h/x\">**x**</a>"},
      {"[a\\*b](https://h/)", "<a href=\"https://h/\">a\\*b</a>"},
      {"\\*not italic\\* and \\`tick\\`", "*not italic* and `tick`"},
      {"\\<b\\>", "&lt;b&gt;"},
      {"\\\\", "\\"},
      {"\\[not a link\\](x)", "\\<b>not a link\\</b> \u2014 <code>x</code>"},
      {"[x]()", "[x]()"},
      {"a \\q b", "a \\q b"},
      // A link whose label holds an image keeps one anchor inside the other.
      {"[![i](https://h/i.png)](https://h/p)", "<a href=\"https://h/p\"><a href=\"https://h/i.png\">i</a></a>"},
  });
}

TEST(ToTelegramHtml, OnlyWebAndTelegramSchemesBecomeClickable) {
  expect_all({
      {"[x](javascript:alert(1))", "<b>x</b> \u2014 <code>javascript:alert(1</code>)"},
      {"[x](JavaScript:void)", "<b>x</b> \u2014 <code>JavaScript:void</code>"},
      {"[x](data:text/html,<script>)", "<b>x</b> \u2014 <code>data:text/html,&lt;script&gt;</code>"},
      {"[x](<javascript:alert(1)>)", "<b>x</b> \u2014 <code>javascript:alert(1)</code>"},
      {"![x](vbscript:msgbox)", "<b>x</b> \u2014 <code>vbscript:msgbox</code>"},
      {"<javascript:alert(1)>", "&lt;javascript:alert(1)&gt;"},
      {"[x](https://h/\"onclick=\"alert(1))", "<a href=\"https://h/&quot;onclick=&quot;alert(1\">x</a>)"},
      {"[x](<  https://h/a  >)", "<a href=\"https://h/a\">x</a>"},
      {"[x](//h/a)", "<b>x</b> \u2014 <code>//h/a</code>"},
      {"[x](httpx://h)", "<b>x</b> \u2014 <code>httpx://h</code>"},
  });
}

TEST(ToTelegramHtml, TablesAndQuotes) {
  expect_all({
      {"Summary:\n| Setting | Value |\n|---|---|\n| Model | **large** |\n| Path | `a|b` |\nDone.",
       "Summary:\n<blockquote><b>Model</b> \u2014 <b>large</b>\n<b>Path</b> \u2014 <code>a|b</code></blockquote>\nDone."},
      {"| Name | Status | Notes |\n|------|:------:|-------|\n| api | up | |\n| worker | down | restarts every 5 min |",
       "<blockquote><b>Name</b> api\n<b>Status</b> up\n\n<b>Name</b> worker\n<b>Status</b> down\n"
       "<b>Notes</b> restarts every 5 min</blockquote>"},
      {"| a \\| b | c |\n|---|---|\n| 1 | 2 |", "<blockquote><b>1</b> \u2014 2</blockquote>"},
      {"| k | v |\n|---|---|\n| a & b | x < y |", "<blockquote><b>a &amp; b</b> \u2014 x &lt; y</blockquote>"},
      {"> a\n>> b\n> > c\n\n> d", "<blockquote>a\n&gt; b\n&gt; c</blockquote>\n\n<blockquote>d</blockquote>"},
      {"> - item\n> **bold** `code`", "<blockquote>- item\n<b>bold</b> <code>code</code></blockquote>"},
      // A header on the last quoted line ends before the closing tag.
      {"> intro\n> ## Title", "<blockquote>intro\n<b>Title</b></blockquote>"},
      {"> intro\n> ## Title  ", "<blockquote>intro\n<b>Title</b></blockquote>"},
      {"> intro\n> ## ", "<blockquote>intro\n</blockquote>"},
  });
}

TEST(ToTelegramHtml, CardsRenderAsBoldTitleAndFlattenedTable) {
  std::string card = command_card("Status", {.rows = std::vector<Row>{{"Mode", "fast"}, {"Lane", "main"}},
                                             .footer = "Reply with a number.\n"});
  EXPECT_EQ(to_telegram_html(card),
            "<b>Status</b>\n\n<blockquote><b>Mode</b> \u2014 fast\n<b>Lane</b> \u2014 main</blockquote>\n\n"
            "Reply with a number.");
  // An escaped pipe stays inside its cell.
  EXPECT_EQ(to_telegram_html(command_card("T", {.rows = std::vector<Row>{{"k", "a|b"}}})),
            "<b>T</b>\n\n<blockquote><b>k</b> \u2014 a|b</blockquote>");
  // A one-column card loses its table and keeps title and footer.
  EXPECT_EQ(to_telegram_html(command_card("Q", {.rows = std::vector<Row>{{"x"}}, .footer = "end"})),
            "<b>Q</b>\n\n\nend");
}

TEST(ToTelegramHtml, PlaceholderShapedInputIsNotRestored) {
  // U+0000 and U+0001 are what placeholders are made of; the input's own are
  // dropped, so nothing of the input can be replaced by a stashed fragment.
  using namespace std::string_literals;
  EXPECT_EQ(to_telegram_html("a\0" "0\x01 `c`"s), "a0 <code>c</code>");
  EXPECT_EQ(to_telegram_html("\0" "1\x01[x](https://h) `y`"s), "1<a href=\"https://h\">x</a> <code>y</code>");
  EXPECT_EQ(to_telegram_html("**\0" "0\x01**"s), "<b>0</b>");
  EXPECT_EQ(to_telegram_html("\0\0\x01\x01"s), "");
}

TEST(ToTelegramHtml, IllFormedUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(to_telegram_html("a\xff**b\xc3**"), "a\uFFFD<b>b\uFFFD</b>");
}

TEST(ToTelegramHtml, LongTextKeepsEveryCharacter) {
  std::string text;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    text += "Строка " + std::to_string(i) + " **жирный** `код` 🙂\n";
    want += "Строка " + std::to_string(i) + " <b>жирный</b> <code>код</code> 🙂\n";
  }
  EXPECT_EQ(to_telegram_html(text), want);
}

// Markup that never closes, long runs and deep quoting: each conversion must
// stay roughly linear. Every input is a few hundred thousand characters, so a
// quadratic step would take minutes rather than the bound.
TEST(ToTelegramHtml, MalformedAndHugeInputsStayFast) {
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
  };
  const std::vector<std::string> inputs = {
      repeat("[", 300'000),
      repeat("![", 150'000),
      repeat("[a](", 100'000),
      repeat("[a](<", 80'000) + ">" + std::string(100'000, ' ') + "x",
      repeat("[a](b", 60'000) + std::string(100'000, ' ') + "x",
      repeat("[a](b \"", 60'000),
      repeat("<http://", 60'000),
      repeat("*a ", 150'000),
      repeat("_a ", 150'000),
      repeat("**a ", 100'000) + "**",
      repeat("~~", 200'000),
      repeat("***", 100'000),
      "```" + std::string(300'000, 'a'),
      "``` " + repeat(" \t", 100'000) + "x",
      repeat("```", 100'000),
      repeat("\\`", 150'000),
      repeat("`", 300'000),
      repeat("\\", 300'000) + "`x`",
      "# a" + std::string(300'000, ' ') + "b",
      "#" + std::string(300'000, ' '),
      "|--|--" + std::string(300'000, ' ') + "x",
      repeat("|--", 100'000),
      repeat("a | ", 100'000),
      repeat("| a ", 100'000) + "\n" + repeat("|---", 2) + "|\n" + repeat("| x | y |\n", 5'000),
      repeat(">", 300'000) + " deep",
      repeat("> ", 50'000) + "x\n" + repeat("> q\n", 50'000),
      repeat("`x` ", 60'000),
      repeat("- [x] **a** _b_ ~~c~~ [l](https://h) \\* & < >\n", 10'000),
      repeat("\n", 300'000),
      repeat("&amp;", 60'000),
  };
  for (const auto& input : inputs) {
    auto started = std::chrono::steady_clock::now();
    std::string out = to_telegram_html(input);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(10)) << "input starting " << input.substr(0, 20);
    EXPECT_EQ(out.find('\0'), std::string::npos);
  }
}

TEST(ConvertInlineCode, StashesSpansAndLeavesTheRest) {
  Stash stash;
  EXPECT_EQ(convert_inline_code("a `b` c `d", stash), "a " + placeholder(0) + " c `d");
  EXPECT_EQ(stash, (Stash{"<code>b</code>"}));
  EXPECT_EQ(convert_inline_code("`a\nb`", stash), "`a\nb`");
}

TEST(ConvertCodeBlocks, DropsTheLanguageTagAndKeepsNewlines) {
  Stash stash;
  EXPECT_EQ(convert_code_blocks("x```c++\nint a;\n```y```\n```", stash),
            "x" + placeholder(0) + "y" + placeholder(1));
  EXPECT_EQ(stash, (Stash{"<pre>int a;\n</pre>", "<pre></pre>"}));
}

// The steps that are read by hand instead of by their patterns must rewrite
// exactly as the patterns would, on random texts over the characters that
// matter to them.
using platform::regex::Match;
using platform::regex::Regex;

void expect_same_as_pattern(const Regex& pattern, const std::function<std::string(const Match&)>& replace,
                            const std::function<std::string(std::string_view)>& convert,
                            const std::vector<std::string>& alphabet, unsigned seed) {
  std::mt19937 random(seed);
  int matched = 0;
  for (int i = 0; i < 40'000; ++i) {
    std::string text;
    int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    std::string want = pattern.replace(text, replace);
    EXPECT_EQ(convert(text), want) << text;
    matched += want != text;
  }
  EXPECT_GT(matched, 500);  // the sample holds real matches, not only misses
}

const std::string WS(WHITE);
const Stash NO_STASH;

TEST(HandReadSteps, ItalicStarAgreesWithThePattern) {
  expect_same_as_pattern(
      Regex("(?<!\\*)\\*(?![" + WS + "*])([^<>\\n]+?)(?<![" + WS + "*])\\*(?!\\*)"),
      [](const Match& m) { return _wrap(NO_STASH, "i", m.str(1)); },
      [](std::string_view t) { return convert_italic_star(t, NO_STASH); },
      {"*", "*", "**", "a", "é", " ", "\u3000", "\n", "<", "_"}, 21);
}

TEST(HandReadSteps, ItalicUnderscoreAgreesWithThePattern) {
  expect_same_as_pattern(
      Regex("(?<![\\w])_(?![" + WS + "])([^<>\\n]+?)(?<![" + WS + "])_(?![\\w])"),
      [](const Match& m) { return _wrap(NO_STASH, "i", m.str(1)); },
      [](std::string_view t) { return convert_italic_underscore(t, NO_STASH); },
      {"_", "_", "__", "a", "7", "日", "é", " ", "\u00A0", "\n", ">", "*", "-"}, 22);
}

TEST(HandReadSteps, HeadersAgreeWithThePattern) {
  expect_same_as_pattern(
      Regex("^[ \\t]*#{1,6}[ \\t]+(.+?)[ \\t]*$", platform::regex::MULTILINE),
      [](const Match& m) {
        std::string text;
        for (char c : m.str(1)) {
          if (c != '*' && c != '_') text += c;
        }
        return _wrap(NO_STASH, "b", text);
      },
      [](std::string_view t) { return convert_headers(t, NO_STASH); },
      {"#", "##", "###", " ", "\t", "a", "*", "_", "\n", "\r", "é"}, 23);
}

TEST(HandReadSteps, CodeBlockPatternAgreesWithItsPlainForm) {
  expect_same_as_pattern(
      Regex("```[ \\t]*[A-Za-z0-9_+\\-]*\\n?(.*?)```", platform::regex::DOTALL),
      [](const Match& m) { return "<pre>" + escape_text(m.str(1)) + "</pre>"; },
      [](std::string_view t) {
        Stash stash;
        return restore_placeholders(stash, convert_code_blocks(t, stash));
      },
      {"```", "`", "py", "c+", " ", "\t", "\n", "x", "<"}, 24);
}

}  // namespace
}  // namespace vardeko::format
