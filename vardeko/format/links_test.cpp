#include "vardeko/format/links.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/regex.hpp"
#include "vardeko/format/text.hpp"

namespace vardeko::format {
namespace {

using platform::regex::Match;
using platform::regex::Regex;

TEST(LinkDest, PrefersTheAngledForm) {
  EXPECT_EQ(_link_dest(" a ", "b"), "a");
  EXPECT_EQ(_link_dest("", " b "), "b");
  EXPECT_EQ(_link_dest(std::nullopt, "b"), "b");
  EXPECT_EQ(_link_dest(std::nullopt, std::nullopt), "");
  EXPECT_EQ(_link_dest("  ", std::nullopt), "");
}

TEST(ClickableHref, OnlyWebAndTelegramSchemes) {
  EXPECT_EQ(_clickable_href(" https://h/a "), "https://h/a");
  EXPECT_EQ(_clickable_href("HTTP://H"), "HTTP://H");
  EXPECT_EQ(_clickable_href("Tg://resolve"), "Tg://resolve");
  for (std::string_view dest : {"javascript:alert(1)", "file:///etc", "ftp://h", "mailto:a@b", "data:x", "//h",
                                "notes.md", "", "https:/h", "tg:/x", "\u212Attps://h"}) {
    EXPECT_EQ(_clickable_href(dest), std::nullopt) << dest;
  }
}

TEST(DisplayDest, DropsFileSchemeAndLocalhost) {
  EXPECT_EQ(_display_dest("file:///tmp/r.txt"), "/tmp/r.txt");
  EXPECT_EQ(_display_dest(" FILE://LocalHost/x "), "/x");
  EXPECT_EQ(_display_dest("file://localhost"), "");
  EXPECT_EQ(_display_dest("localhost/x"), "localhost/x");
  EXPECT_EQ(_display_dest("docs/a.md"), "docs/a.md");
}

TEST(MdLink, Shapes) {
  Stash stash;
  EXPECT_EQ(_anchor(stash, "", "https://h/\"x'"), placeholder(0));
  EXPECT_EQ(_md_link(stash, " a&b ", "https://h"), placeholder(1));
  EXPECT_EQ(_md_link(stash, "x.md", " x.md "), placeholder(2));
  EXPECT_EQ(_md_link(stash, " Report <1> ", "file:///r&d.txt"), placeholder(3));
  EXPECT_EQ(_md_link(stash, "  ", "a"), placeholder(4));
  EXPECT_EQ(stash, (Stash{"<a href=\"https://h/&quot;x&#x27;\">image</a>", "<a href=\"https://h\"> a&amp;b </a>",
                          "<code>x.md</code>", "<b>Report &lt;1&gt;</b> \u2014 <code>/r&amp;d.txt</code>",
                          "<code>a</code>"}));
}

// The hand-written scanners must find exactly what the patterns they stand
// for find. Both sides stash through _md_link / _anchor, so text and stash
// are compared.
std::string random_text(std::mt19937& random, const std::vector<std::string>& alphabet, int max_length) {
  std::string text;
  int length = static_cast<int>(random() % static_cast<unsigned>(max_length));
  for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
  return text;
}

const std::string S = "[" + std::string(WHITE) + "]";
const std::string DEST = "(?:<([^>\\n]+)>|([^)" + std::string(WHITE) + "]+))(?:[ \\t]+(?:\"[^\"]*\"|'[^']*'))?\\)";

void expect_same_as_pattern(const Regex& pattern, bool image_or_link,
                            std::string (*convert)(std::string_view, Stash&), unsigned seed) {
  const std::vector<std::string> alphabet = {"[", "![", "]", "](", "](<", "<", ">", ">)", ")", "(", "a", " ",
                                             "\t", "\n", "\"", "'", " \"t\"", "https://", "<http://", "<https://",
                                             "\u00A0", "é"};
  std::mt19937 random(seed);
  int matched = 0;
  for (int i = 0; i < 40'000; ++i) {
    std::string text = random_text(random, alphabet, 12);
    Stash want_stash;
    std::string want = pattern.replace(text, [&](const Match& m) {
      if (!image_or_link) return _anchor(want_stash, m.str(1), m.str(1));
      return _md_link(want_stash, m.str(1), _link_dest(m.group(2), m.group(3)));
    });
    Stash got_stash;
    std::string got = convert(text, got_stash);
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got_stash, want_stash) << text;
    matched += !want_stash.empty();
  }
  EXPECT_GT(matched, 150);  // the sample holds real matches, not only misses
}

TEST(LinkScanners, ImagesAgreeWithThePattern) {
  expect_same_as_pattern(Regex("!\\[([^\\]]*)\\]\\(" + DEST), true, convert_images, 1);
}

TEST(LinkScanners, LinksAgreeWithThePattern) {
  expect_same_as_pattern(Regex("\\[([^\\]]+)\\]\\(" + DEST), true, convert_links, 2);
}

TEST(LinkScanners, AutolinksAgreeWithThePattern) {
  expect_same_as_pattern(Regex("<(https?://[^>" + std::string(WHITE) + "]+)>"), false, convert_autolinks, 3);
}

TEST(ConvertEscapes, AsciiPunctuationOnly) {
  Stash stash;
  EXPECT_EQ(convert_escapes("\\* \\< \\\\ \\a \\é \\", stash),
            placeholder(0) + " " + placeholder(1) + " " + placeholder(2) + " \\a \\é \\");
  EXPECT_EQ(stash, (Stash{"*", "&lt;", "\\"}));
  Stash all;
  std::string text;
  for (char c = '!'; c <= '~'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(c))) text += std::string("\\") + c;
  }
  convert_escapes(text, all);
  EXPECT_EQ(all.size(), 32u);  // every ASCII punctuation character
}

}  // namespace
}  // namespace vardeko::format
