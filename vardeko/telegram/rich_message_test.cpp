#include "vardeko/telegram/rich_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vardeko::telegram {
namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> render(std::string_view json_text) { return _render_rich_message(Json::parse(json_text)); }

Json paragraph(const Json& text) { return Json{{"type", "paragraph"}, {"text", text}}; }
Json message_of(const Json& blocks) { return Json{{"blocks", blocks}}; }

TEST(RichMessageTest, WorkedExample) {
  const char* fixture = R"json({"blocks": [
    {"type": "heading", "text": "Notes"},
    {"type": "paragraph", "text": ["Run ", {"type": "code", "text": "make"}, " now ",
      {"type": "bold", "text": {"type": "italic", "text": "fast"}}, " ",
      {"type": "custom_emoji", "alternative_text": "\u2605", "custom_emoji_id": "1"}]},
    {"type": "poll_results", "text": "ignored"},
    {"type": "blockquote", "blocks": [{"type": "paragraph", "text": "One"},
                                      {"type": "paragraph", "text": "Two\nlines"}]},
    {"type": "pullquote", "text": "Quote"},
    {"type": "list", "items": [
      {"blocks": [{"type": "paragraph", "text": "Alpha"}]},
      {"value": 7, "blocks": [{"type": "paragraph", "text": "Beta"}, {"type": "paragraph", "text": "more"}]},
      {"label": "a)", "has_checkbox": true, "is_checked": true, "blocks": [{"type": "paragraph", "text": "Done"}]},
      {"has_checkbox": true, "blocks": [{"type": "paragraph", "text": "Open"},
        {"type": "list", "items": [{"blocks": [{"type": "paragraph", "text": "Sub"}]}]}]},
      {"blocks": []},
      "bare text"]},
    {"type": "details", "summary": "More", "blocks": [{"type": "paragraph", "text": "Hidden"}]},
    {"type": "mathematical_expression", "expression": "E=mc^2"}
  ]})json";
  const std::vector<std::string> lines = {
      "Notes", "", "Run make now fast \u2605", "", "> One", "> ", "> Two", "> lines", "", "> Quote", "",
      "- Alpha", "7. Beta", "  more", "a) [x] Done", "- [ ] Open", "  - Sub", "", "More", "Hidden", "", "E=mc^2",
  };
  std::string expected;
  for (std::size_t i = 0; i < lines.size(); ++i) expected += (i ? "\n" : "") + lines[i];
  EXPECT_EQ(render(fixture), expected);
}

TEST(RichMessageTest, AbsentResults) {
  const std::vector<std::string> fixtures = {
      "null", "[]", R"("text")", "{}", R"({"blocks": {}})", R"({"blocks": "x"})", R"({"blocks": []})",
      R"({"blocks": [{"type": "paragraph", "text": "   "}]})",
      R"({"blocks": [{"type": "paragraph", "text": "\n\n"}]})",
      R"({"blocks": [{"type": "paragraph", "text": {"type": "unknown_kind", "text": "x"}}]})",
      R"({"blocks": [{"type": "paragraph", "text": {"text": "no type"}}]})",
      R"({"blocks": [{"type": "paragraph", "text": {"type": 5, "text": "x"}}]})",
      R"({"blocks": [{"type": "paragraph", "text": {"type": "custom_emoji"}}]})",
      R"({"blocks": [{"type": "list", "items": [{"blocks": [{"type": "paragraph", "text": " "}]}, 3]}]})",
      R"({"blocks": [{"text": "no type"}, {"type": ["paragraph"], "text": "x"}, 7, "plain"]})",
  };
  for (const std::string& fixture : fixtures) EXPECT_EQ(render(fixture), std::nullopt) << fixture;
}

TEST(RichMessageTest, InlineAndBlockCases) {
  struct Case {
    std::string fixture;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Leading and trailing spaces survive; only line feeds leave the ends.
      {R"({"blocks": [{"type": "paragraph", "text": "\n  first"}, {"type": "pre", "text": "last  \n"}]})",
       "  first\n\nlast  "},
      {R"({"blocks": [{"type": "paragraph", "text": ["Hello ", {"type": "bold", "text": "world"}]}]})",
       "Hello world"},
      {R"({"blocks": [{"type": "footer", "text": [{"type": "url", "text": "x.io"}, {"type": "mention", "text": "@me"},
           {"type": "mathematical_expression", "expression": "a+b"}, {"type": "text_link", "text": "dropped"}]}]})",
       "x.io@mea+b"},
      // Membership is case-sensitive.
      {R"({"blocks": [{"type": "paragraph", "text": ["a", {"type": "Bold", "text": "b"}]}]})", "a"},
      {R"({"blocks": [{"type": "paragraph", "text": "a\r\nb"}]})", "a\r\nb"},
      {R"({"blocks": [{"type": "blockquote", "blocks": [{"type": "paragraph", "text": "One"},
           {"type": "paragraph", "text": "Two"}]}]})",
       "> One\n> \n> Two"},
      // A pullquote of spaces is not empty, so it is quoted and collected.
      {R"({"blocks": [{"type": "pullquote", "text": "  "}, {"type": "paragraph", "text": "x"}]})", ">   \n\nx"},
      {R"({"blocks": [{"type": "expandable_blockquote", "text": "a\nb"}]})", "> a\n> b"},
      {R"({"blocks": [{"type": "details", "summary": "Only summary"}]})", "Only summary"},
      {R"({"blocks": [{"type": "details", "summary": "", "blocks": [{"type": "paragraph", "text": "Body"}]}]})",
       "Body"},
      {R"({"blocks": [{"type": "mathematical_expression", "expression": 5}, {"type": "paragraph", "text": "x"}]})",
       "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.fixture), c.expected) << c.fixture;
}

TEST(RichMessageTest, ListLabelsAndCheckMarks) {
  struct Case {
    std::string item;  // the members of one item besides its blocks
    std::string expected;
  };
  const std::string forty(40, 'L');
  const std::vector<Case> cases = {
      {R"("value": 7)", "7. x"},
      {R"("value": -2)", "-2. x"},
      {R"("value": true)", "- x"},
      {R"("value": 2.5)", "- x"},
      {R"("value": "3")", "- x"},
      {"", "- x"},
      {R"("label": " ", "value": 4)", "4. x"},
      {R"("label": 9, "value": 4)", "4. x"},
      {R"("label": "  ii.")", "  ii. x"},
      {R"("label": ")" + forty + R"(")", std::string(32, 'L') + " x"},
      {R"("label": ")" + forty + R"(", "has_checkbox": true, "is_checked": true)", std::string(32, 'L') + " [x] x"},
      {R"("has_checkbox": true, "is_checked": 1)", "- [ ] x"},
      {R"("has_checkbox": true, "is_checked": "true")", "- [ ] x"},
      {R"("has_checkbox": true)", "- [ ] x"},
      {R"("has_checkbox": 1, "is_checked": true)", "- x"},
      {R"("has_checkbox": "true", "is_checked": true)", "- x"},
  };
  for (const Case& c : cases) {
    std::string fixture = R"({"blocks": [{"type": "list", "items": [{)" + c.item + (c.item.empty() ? "" : ", ") +
                          R"("blocks": [{"type": "paragraph", "text": "x"}]}]}]})";
    EXPECT_EQ(render(fixture), c.expected) << c.item;
  }
}

Json nested_quotes(int levels) {
  Json node = paragraph("deep");
  for (int i = 0; i < levels; ++i) node = Json{{"type", "blockquote"}, {"blocks", Json::array({node})}};
  return message_of(Json::array({node}));
}

TEST(RichMessageTest, DepthLimit) {
  std::string prefix;
  for (int i = 0; i < 15; ++i) prefix += "> ";
  EXPECT_EQ(_render_rich_message(nested_quotes(15)), prefix + "deep");
  EXPECT_EQ(_render_rich_message(nested_quotes(16)), std::nullopt);
  // Inline nesting counts too: a run 16 arrays below its paragraph is the
  // deepest one still read.
  auto nested_runs = [](int levels) {
    Json run = "r";
    for (int i = 0; i < levels; ++i) run = Json::array({run});
    return message_of(Json::array({paragraph(run)}));
  };
  EXPECT_EQ(_render_rich_message(nested_runs(15)), "r");
  EXPECT_EQ(_render_rich_message(nested_runs(16)), std::nullopt);
  // Far deeper trees than the limit cost nothing past it.
  EXPECT_EQ(_render_rich_message(nested_quotes(400)), std::nullopt);
}

TEST(RichMessageTest, NodeBudget) {
  Json blocks = Json::array();
  for (int i = 0; i < 600; ++i) blocks.push_back(paragraph("p" + std::to_string(i)));
  auto text = _render_rich_message(message_of(blocks));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\n\np499")) << text->substr(text->size() - 20);
  EXPECT_EQ(text->find("p500"), std::string::npos);
  // Items that are not objects still pay their node. The list block, 997 such
  // items and the last item's own node leave one node: enough for its
  // paragraph block but not for the paragraph's text.
  Json items = Json::array();
  for (int i = 0; i < 997; ++i) items.push_back(i);
  items.push_back(Json{{"blocks", Json::array({paragraph("late")})}});
  EXPECT_EQ(_render_rich_message(message_of(Json::array({Json{{"type", "list"}, {"items", items}}}))),
            std::nullopt);
  items.erase(items.begin());
  EXPECT_EQ(_render_rich_message(message_of(Json::array({Json{{"type", "list"}, {"items", items}}}))), "- late");
}

TEST(RichMessageTest, CharacterBudget) {
  Json blocks = Json::array({paragraph(std::string(20000, 'a')), paragraph(std::string(20000, 'b')), paragraph("c")});
  auto text = _render_rich_message(message_of(blocks));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(20000, 'a') + "\n\n" + std::string(12766, 'b'));
  // Counts are code points: a leaf of two-byte letters is cut at the budget,
  // never inside a letter.
  std::string cyrillic;
  for (int i = 0; i < 40000; ++i) cyrillic += "\xD0\x96";  // U+0416
  text = _render_rich_message(message_of(Json::array({paragraph(cyrillic)})));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 2u * 32768);
  // Labels and quote prefixes are not charged, so the finished text is cut.
  Json quote = Json{{"type", "pullquote"}, {"text", std::string(32768, 'q')}};
  text = _render_rich_message(message_of(Json::array({quote})));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "> " + std::string(32766, 'q'));
}

}  // namespace
}  // namespace vardeko::telegram
