#include "vardeko/agent/stream_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) { return Event::parse(text); }

TEST(FullText, CodexOpencodeAndClaudeMessages) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"  Hello there.\n"}})", "Hello there."},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":" \n\t "}})", std::nullopt},
      {R"({"type":"item.completed","item":{"type":"agent_message"}})", std::nullopt},
      {R"({"type":"item.completed","item":{"type":"reasoning","text":"thinking"}})", std::nullopt},
      {R"({"type":"item.completed","item":null})", std::nullopt},
      {R"({"type":"item.completed","item":"agent_message"})", std::nullopt},
      {R"({"type":"text","part":{"type":"text","text":" Part text "}})", "Part text"},
      {R"({"type":"text","part":{"type":"reasoning","text":"x"}})", std::nullopt},
      {R"({"type":"text"})", std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"One"},{"type":"tool_use","name":"Bash"},
          {"type":"text","text":"   "},{"type":"text","text":" Two "}]}})", "One\n\nTwo"},
      {R"({"type":"assistant","message":{"content":[{"type":"text"},{"type":"thinking","thinking":"t"}]}})",
       std::nullopt},
      {R"({"type":"assistant","message":{"content":"just text"}})", std::nullopt},
      {R"({"type":"assistant","message":{"content":null}})", std::nullopt},
      {R"({"type":"assistant"})", std::nullopt},
      {R"({"type":"result","result":"final"})", std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"x"}]}})", std::nullopt},
      {R"({"type":"text_delta","text":"x"})", std::nullopt},
      {R"({"type":"turn.completed","reply":"x"})", std::nullopt},
      {R"({"text":"no type"})", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(_full_text_from_event(ev(line)), expected) << line;
}

TEST(CleanNarration, CollapsesWhiteSpace) {
  EXPECT_EQ(_clean_narration("", 30), "");
  EXPECT_EQ(_clean_narration(" \n\t \u2003", 30), "");
  EXPECT_EQ(_clean_narration("  line one\n\tline\u00A0two  ", 30), "line one line two");
}

TEST(CleanNarration, CutsAtASentenceEndInTheLastTwoThirds) {
  struct Case {
    std::string text;
    std::size_t maxlen;
    std::string expected;
  };
  const std::vector<Case> cases{
      // The full stop and space begin at position 10: 30 / 3 = 10 counts.
      {"abcdefghij. klmnopq rstuvwxyz abc def ghi", 30, "abcdefghij."},
      // At position 9 it does not: cut before the last space of the window.
      {"abcdefghi. klmnopqr stuvwxyz abcdef ghijkl", 30, "abcdefghi. klmnopqr stuvwxyz\u2026"},
      // The full stop is tried first even though the question mark lies further right.
      {"abcdefghijkl. nopqrstuvw? yzabcdefghijkl", 30, "abcdefghijkl."},
      {"Why did it fail? Because the parser gave up on it", 30, "Why did it fail?"},
      {"It works! The parser now handles every case we had", 30, "It works! The parser now\u2026"},
      {"It finally works! The parser now handles every case", 30, "It finally works!"},
      // No sentence end: cut before the last space; trailing , ; : and spaces go.
      {"alpha beta gamma, delta epsilon zeta eta", 20, "alpha beta gamma\u2026"},
      {"alpha beta gamma: delta epsilon zeta eta", 20, "alpha beta gamma\u2026"},
      // No space at all: the whole window and the ellipsis (maxlen + 1).
      {std::string(40, 'x'), 30, std::string(30, 'x') + "\u2026"},
      // A space only at position 0 of the window is not used.
      {"x" + std::string(40, 'y'), 30, "x" + std::string(29, 'y') + "\u2026"},
      // Exactly maxlen characters come back whole.
      {std::string(30, 'z'), 30, std::string(30, 'z')},
      // Characters, not bytes.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9", 8, "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9", 8, "\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    std::string got = _clean_narration(c.text, c.maxlen);
    EXPECT_EQ(got, c.expected) << c.text;
    EXPECT_LE(platform::utf8::length(got), c.maxlen + 1) << c.text;
  }
}

}  // namespace
}  // namespace vardeko::agent
