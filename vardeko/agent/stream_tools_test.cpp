#include "vardeko/agent/stream_tools.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) { return Event::parse(text); }

using Calls = std::vector<ToolRelayCall>;

TEST(ToolCalls, EachStreamShape) {
  const std::vector<std::pair<const char*, Calls>> cases{
      // claude: one call per tool_use block, in content order.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Let me look."},
          {"type":"tool_use","id":"t1","name":"Grep","input":{"pattern":"TODO","path":"src/"}},
          {"type":"tool_use","id":"t2","name":" Read ","input":{"file_path":" /tmp/a.txt "}},
          {"type":"tool_result","tool_use_id":"t0"},"odd"]}})",
       {{"Grep", "src/"}, {"Read", "/tmp/a.txt"}}},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"","input":{}}]}})", {{"tool", ""}}},
      {R"({"type":"assistant","message":{"content":"text"}})", {}},
      {R"({"type":"assistant","message":{}})", {}},
      // codex: command executions as they start.
      {R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"  ls -la "}})",
       {{"shell", "ls -la"}}},
      {R"({"type":"item.started","item":{"type":"command_execution"}})", {{"shell", ""}}},
      {R"({"type":"item.started","item":{"type":"command_execution","command":"   "}})", {{"shell", ""}}},
      {R"({"type":"item.started","item":{"type":"command_execution","command":["bash","-lc","ls"]}})",
       {{"shell", R"(["bash","-lc","ls"])"}}},
      {R"({"type":"item.started","item":{"type":"file_change"}})", {}},
      {R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})", {}},
      {R"({"type":"item.started","item":null})", {}},
      // opencode: a tool part.
      {R"({"type":"tool_use","part":{"type":"tool","tool":"bash","state":{"input":{"command":"make test"}}}})",
       {{"bash", "make test"}}},
      {R"({"type":"tool_use","part":{"type":"tool","tool":"read","state":"running"}})", {{"read", ""}}},
      {R"({"type":"tool_use","part":{"type":"tool","tool":"  "},"name":"ignored"})", {{"tool", ""}}},
      // orv machine events.
      {R"({"type":"tool_use","id":"u1","name":" edit ","input":{"path":"a.cpp"}})", {{"edit", "a.cpp"}}},
      {R"({"type":"tool_use","name":"  "})", {{"tool", ""}}},
      {R"({"type":"tool_use","name":5})", {}},
      {R"({"type":"tool_use","part":{"type":"text"}})", {}},
      {R"({"type":"tool_use_done","block":0,"sessionId":"s","tool":" Bash ","input":{"command":"pwd"}})",
       {{" Bash ", "pwd"}}},
      {R"({"type":"tool_use_done","tool":""})", {{"", ""}}},
      {R"({"type":"tool_use_done","tool":null})", {}},
      // grok.
      {R"({"type":"tool_call","toolCallId":"g1","toolName":"","title":"Search web","rawInput":{"query":"x"}})",
       {{"Search web", "x"}}},
      {R"({"type":"tool_call","toolCallId":"g1","rawInput":"plain input "})", {{"tool", "plain input"}}},
      {R"({"type":"tool_call","toolName":"shell","rawInput":{"command":"ls"}})", {{"shell", "ls"}}},
      // Anything else.
      {R"({"type":"result"})", {}},
      {R"({"type":"text_delta","text":"x"})", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(_tool_calls_from_event(ev(line)), expected) << line;
}

TEST(ToolInputSummary, KeyOrderAndFallbacks) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {R"({"pattern":"TODO","path":"src/"})", "src/"},
      {R"({"other":"x","limit":5})", ""},
      {R"({"command":42,"url":" https://example.com "})", "https://example.com"},
      {R"({"command":"  ","file_path":"a.txt"})", "a.txt"},
      {R"({"description":"desc","prompt":"the prompt"})", "the prompt"},
      {R"({"query":"q","pattern":"p","url":"u"})", "q"},
      {R"(" text input ")", "text input"},
      {R"(42)", "42"},
      {R"(true)", "True"},
      {R"(0)", ""},
      {R"("")", ""},
      {R"([])", ""},
      {R"({})", ""},
      {R"(null)", ""},
      {R"(["a",1])", R"(["a",1])"},
  };
  for (const auto& [input, expected] : cases) {
    Event value = ev(input);
    EXPECT_EQ(_tool_input_summary(&value), expected) << input;
  }
  EXPECT_EQ(_tool_input_summary(nullptr), "");
}

TEST(DisplayToolName, TableRowsAndBuiltNames) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"bash", "Bash"},
      {"Bash", "Bash"},
      {"web_search", "Web"},
      {"web-search", "Web"},
      {"web search", "Web"},
      {"WEB_SEARCH", "Web"},
      {"run_terminal_command", "Shell"},
      {"run-terminal-command", "Shell"},
      {"RUN_TERMINAL_COMMAND", "Shell"},
      {" TodoWrite ", "Todos"},
      {"open_page", "Fetch"},
      {"list_dir", "List"},
      {"Task", "Subagent"},
      {"", "Tool"},
      {"__--", "tool"},
      {"   ", "tool"},
      {"readFile", "Read File"},
      {"mcp__github__create_issue", "Mcp github create issue"},
      {"my-custom_tool", "My custom tool"},
      {"getHTTPResponse", "Get HTTPResponse"},
      {"\u00fcber_tool", "\u00dcber tool"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(_display_tool_name(name), shown) << name;
}

TEST(TrimToolSummary, CutsAtANewlineOrSpaceInTheLastTwoThirds) {
  struct Case {
    std::string text;
    std::size_t maxlen;
    std::string expected;
  };
  const std::vector<Case> cases{
      {std::string(29, 'a'), 30, std::string(29, 'a')},
      {std::string(30, 'a'), 30, std::string(30, 'a')},
      {"  " + std::string(30, 'a') + "\n ", 30, std::string(30, 'a')},
      {std::string(20, 'a') + "\n" + std::string(29, 'b'), 30, std::string(20, 'a') + "\u2026"},
      {"aaaaa\n" + std::string(19, 'b') + " " + std::string(24, 'c'), 30, "aaaaa\n" + std::string(19, 'b') + "\u2026"},
      {std::string(50, 'x'), 30, std::string(30, 'x') + "\u2026"},
      {"word word, more words here and there", 11, "word word\u2026"},
      {"ab; " + std::string(40, 'z'), 4, "ab\u2026"},
      {"", 30, ""},
      {"   ", 30, ""},
      {" api_key=secret ", 30, "api_key=<redacted>"},
      {"cat /Users/alice/project/notes.md", 60, "cat ~/project/notes.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(_trim_tool_summary(c.text, c.maxlen), c.expected) << c.text;
}

TEST(BreakCodeFences, NoLineStartsWithAFence) {
  EXPECT_EQ(_break_code_fences("a```b"), "a`\u200B``b");
  EXPECT_EQ(_break_code_fences("``````"), "`\u200B```\u200B``");
  EXPECT_EQ(_break_code_fences("````"), "`\u200B```");
  EXPECT_EQ(_break_code_fences("``"), "``");
  EXPECT_EQ(_break_code_fences(""), "");
}

TEST(FormatToolRelay, TheThreeFormsExactly) {
  EXPECT_EQ(_format_tool_relay({"bash", "ls -la"}, 160), "**Bash** \u00B7 `ls -la`");
  EXPECT_EQ(_format_tool_relay({"bash", ""}, 160), "**Bash**");
  EXPECT_EQ(_format_tool_relay({"bash", " \n\t "}, 160), "**Bash**");
  EXPECT_EQ(_format_tool_relay({"", ""}, 160), "**Tool**");
  EXPECT_EQ(_format_tool_relay({"bash", "echo `date`"}, 160), "**Bash**\n```text\necho `date`\n```");
  EXPECT_EQ(_format_tool_relay({"bash", "cat <<EOF\n```\nEOF"}, 160),
            "**Bash**\n```text\ncat <<EOF\n`\u200B``\nEOF\n```");
  EXPECT_EQ(_format_tool_relay({"read_file", "/Users/alice/src/app.py"}, 160), "**Read** \u00B7 `~/src/app.py`");
  EXPECT_EQ(_format_tool_relay({"bash", "export API_TOKEN=abc123 && make"}, 160),
            "**Bash** \u00B7 `export API_TOKEN=<redacted> && make`");
}

TEST(FormatToolRelay, SummaryBudget) {
  // 160 - len("Bash") - 8 = 148 characters.
  EXPECT_EQ(_format_tool_relay({"bash", std::string(200, 'a')}, 160),
            "**Bash** \u00B7 `" + std::string(148, 'a') + "\u2026`");
  EXPECT_EQ(_format_tool_relay({"bash", std::string(148, 'a')}, 160), "**Bash** \u00B7 `" + std::string(148, 'a') + "`");
  // A budget below 24 becomes 24, longer than maxlen itself.
  EXPECT_EQ(_format_tool_relay({"read", "abcdefghij abcdefghij abcdefghij"}, 20),
            "**Read** \u00B7 `abcdefghij abcdefghij\u2026`");
  // The hard cap: 900 - 4 - 8 = 888.
  EXPECT_EQ(_format_tool_relay({"bash", std::string(1000, 'x')}, 2000),
            "**Bash** \u00B7 `" + std::string(888, 'x') + "\u2026`");
}

TEST(FormatToolRelay, LongLabelsFitThirtyTwoCharacters) {
  EXPECT_EQ(_format_tool_relay({"a_very_long_tool_name_that_goes_on_and_on", ""}, 2000),
            "**A very long tool name that goes\u2026**");
  // A smaller maxlen makes the label limit smaller too.
  EXPECT_EQ(_format_tool_relay({"alpha_beta_gamma", ""}, 10), "**Alpha\u2026**");
}

TEST(ToolBurst, PrefixedLinesAndTheHardCap) {
  EXPECT_EQ(_format_tool_burst({}), "");
  EXPECT_EQ(_format_tool_burst({"**Bash** \u00B7 `ls`", "**Read**\n```text\na\nb\n```"}),
            "\U0001F527 **Bash** \u00B7 `ls`\n\U0001F527 **Read**\n```text\na\nb\n```");
  // The prefix is two characters: 898 more make exactly 900.
  std::string exact(898, 'x');
  EXPECT_EQ(_format_tool_burst({exact}), "\U0001F527 " + exact);
  std::string over = std::string(897, 'x') + " y";
  std::string burst = _format_tool_burst({over});
  EXPECT_EQ(burst, "\U0001F527 " + std::string(897, 'x') + "\u2026");
  EXPECT_EQ(platform::utf8::length(burst), 900u);
}

TEST(ToolLines, OneLinePerCallInOrder) {
  Event event = ev(R"({"type":"assistant","message":{"content":[
      {"type":"tool_use","id":"a","name":"Bash","input":{"command":"make"}},
      {"type":"tool_use","id":"b","name":"WebFetch","input":{"url":"https://example.com/x?key=1"}}]}})");
  std::vector<std::string> lines = _tool_lines_from_event(event, 160);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "**Bash** \u00B7 `make`");
  EXPECT_EQ(lines[1], "**Fetch** \u00B7 `https://example.com/x?<redacted>`");
  EXPECT_EQ(_format_tool_burst(lines),
            "\U0001F527 **Bash** \u00B7 `make`\n\U0001F527 **Fetch** \u00B7 `https://example.com/x?<redacted>`");
  EXPECT_TRUE(_tool_lines_from_event(ev(R"({"type":"result"})"), 160).empty());
}

TEST(Reasoning, CodexItemsAndClaudeThinking) {
  const std::vector<std::tuple<const char*, std::size_t, std::optional<std::string>>> cases{
      {R"({"type":"item.completed","item":{"type":"reasoning","text":"","summary":"Looking at the parser"}})", 400,
       "Looking at the parser"},
      {R"({"type":"item.completed","item":{"type":"reasoning","text":" **Plan**\n\nread it "}})", 400,
       "**Plan** read it"},
      {R"({"type":"item.completed","item":{"type":"reasoning","summary":[{"type":"summary_text","text":"Plan A"},
          "Plan B"]}})", 400, "Plan A Plan B"},
      {R"({"type":"item.completed","item":{"type":"reasoning"}})", 400, std::nullopt},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})", 400, std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":" first thought\n"},
          {"type":"text","text":"visible"},{"type":"thinking","thinking":"second  thought"}]}})", 400,
       "first thought second thought"},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"  "},{"type":"thinking"}]}})", 400,
       std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","name":"x"}]}})",
       400, std::nullopt},
      {R"({"type":"assistant","message":{"content":"thinking"}})", 400, std::nullopt},
      {R"({"type":"assistant","message":{"content":null}})", 400, std::nullopt},
      {R"({"type":"assistant","message":"x"})", 400, std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"use api_key=abc123 in\n/Users/alice/app/.env now"}]}})", 400, "use api_key=<redacted> in ~/app/.env now"},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"I should check the parser first\n and then the lexer, then run the tests"}]}})", 30, "I should check the parser\u2026"},
      {R"({"type":"thinking_delta","text":"x"})", 400, std::nullopt},
  };
  for (const auto& [line, maxlen, expected] : cases) {
    EXPECT_EQ(_reasoning_from_event(ev(line), maxlen), expected) << line;
  }
}

}  // namespace
}  // namespace vardeko::agent
