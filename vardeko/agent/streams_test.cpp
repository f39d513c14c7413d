// Whole harness streams read line by line, the way the stream consumer reads
// a child's output: every line through _safe_json, odd lines skipped, the
// final event found and read for reply, session, success and usage.
#include "vardeko/agent/streams.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/agent_events.hpp"
#include "testing/agent_stand_ins.hpp"
#include "vardeko/agent/consume.hpp"

namespace vardeko::agent {
namespace {

struct StreamRead {
  std::optional<Event> final_event;
  std::set<std::string> pending;
  bool saw_tools = false;
  bool effectful = false;
  std::vector<std::string> bursts;
  std::vector<std::string> reasoning;
  std::vector<std::string> texts;
  int skipped = 0;
};

StreamRead read_stream(const std::string& output) {
  StreamRead read;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto event = _safe_json(line);
    if (!event) {
      ++read.skipped;
      continue;
    }
    ToolIds ids = _tool_ids(*event);
    for (const auto& id : ids.started) read.pending.insert(id);
    for (const auto& id : ids.finished) read.pending.erase(id);
    read.saw_tools = read.saw_tools || !ids.started.empty();
    read.effectful = read.effectful || _effectful_item(*event);
    if (auto burst = _format_tool_burst(_tool_lines_from_event(*event, 160)); !burst.empty()) {
      read.bursts.push_back(burst);
    }
    if (auto thought = _reasoning_from_event(*event, 400)) read.reasoning.push_back(*thought);
    if (auto text = _full_text_from_event(*event)) read.texts.push_back(_redact_secrets(*text));
    if (_is_final_event(*event)) {
      read.final_event = event;
      break;
    }
  }
  return read;
}

TEST(HarnessStreams, Claude) {
  std::string output =
      R"({"type":"system","subtype":"init","session_id":"c-1"})" "\n"
      "\n"
      "not json from a stray print\n"
      R"([1,2,3])" "\n"
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"Check the tests first."},)"
      R"({"type":"text","text":"Running the tests."},{"type":"tool_use","id":"tu1","name":"Bash",)"
      R"("input":{"command":"make test"}}]}})" "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"ok"}]}})" "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"All 12 tests pass.","session_id":"c-1",)"
      R"("num_turns":2,"usage":{"input_tokens":1200,"cache_read_input_tokens":30000,"output_tokens":300}})" "\n"
      R"({"type":"after"})" "\n";
  StreamRead read = read_stream(output);
  ASSERT_TRUE(read.final_event);
  EXPECT_EQ(read.skipped, 3);
  EXPECT_TRUE(read.pending.empty());
  EXPECT_TRUE(read.saw_tools);
  EXPECT_EQ(read.bursts, std::vector<std::string>{"\U0001F527 **Bash** \u00B7 `make test`"});
  EXPECT_EQ(read.reasoning, std::vector<std::string>{"Check the tests first."});
  EXPECT_EQ(read.texts, std::vector<std::string>{"Running the tests."});
  EXPECT_EQ(_parse_result(*read.final_event, "claude"), (ParseResult{"All 12 tests pass.", "c-1", true}));
  EXPECT_EQ(usage_from_event(&*read.final_event, "claude"), (Usage{31500, 200000, std::nullopt, 2}));
  EXPECT_TRUE(_is_successful_terminal(*read.final_event));
}

TEST(HarnessStreams, Codex) {
  std::string output =
      R"({"type":"thread.started","thread_id":"th-1"})" "\n"
      R"({"type":"item.completed","item":{"id":"r0","type":"reasoning","text":"**Planning** the change"}})" "\n"
      R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"bash -lc 'cargo build'"}})" "\n"
      R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","exit_code":0}})" "\n"
      R"({"type":"item.started","item":{"id":"c2","type":"command_execution","command":"sleep 999"}})" "\n"
      R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Built it."}})" "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":5000,"total_tokens":5400}})" "\n";
  StreamRead read = read_stream(output);
  ASSERT_TRUE(read.final_event);
  EXPECT_EQ(read.pending, std::set<std::string>{"c2"});
  EXPECT_TRUE(read.effectful);
  EXPECT_EQ(read.bursts, (std::vector<std::string>{"\U0001F527 **Shell** \u00B7 `bash -lc 'cargo build'`",
                                                   "\U0001F527 **Shell** \u00B7 `sleep 999`"}));
  EXPECT_EQ(read.reasoning, std::vector<std::string>{"**Planning** the change"});
  // The consumer writes the closing reply and the thread id into the terminal event.
  Event terminal = *read.final_event;
  terminal["vardeko_reply"] = _last_completed_block(read.texts);
  terminal["thread_id"] = "th-1";
  EXPECT_EQ(_parse_result(terminal, "codex"), (ParseResult{"Built it.", "th-1", true}));
  EXPECT_EQ(usage_from_event(&terminal, "codex"), (Usage{5400, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(_codex_turn_kind(&terminal), std::nullopt);
}

TEST(HarnessStreams, OpencodeGrokAndOrv) {
  std::string opencode =
      R"({"type":"tool_use","part":{"type":"tool","tool":"read","id":"p1",)"
      R"("state":{"input":{"filePath":"a","path":"/Users/alice/proj/a.go"}}}})" "\n"
      R"({"type":"text","part":{"type":"text","text":"Read it."}})" "\n";
  StreamRead oc = read_stream(opencode);
  EXPECT_FALSE(oc.final_event);  // the completion observer makes the result event
  EXPECT_EQ(oc.bursts, std::vector<std::string>{"\U0001F527 **Read** \u00B7 `~/proj/a.go`"});
  Event observed = Event::parse(
      R"({"type":"opencode.completed","vardeko_ok":true,"vardeko_reply":"Read it.","sessionID":"ses_7"})");
  EXPECT_FALSE(_is_final_event(observed));
  EXPECT_TRUE(_is_successful_terminal(observed));
  EXPECT_EQ(_parse_result(observed, "opencode"), (ParseResult{"Read it.", "ses_7", true}));

  std::string grok =
      R"({"type":"tool_call","toolCallId":"g1","toolName":"web_search","rawInput":{"query":"vardeko"}})" "\n"
      R"({"type":"tool_call_update","toolCallId":"g1","status":"completed"})" "\n"
      R"({"type":"end","sessionId":"gk-1","num_turns":1})" "\n";
  StreamRead gr = read_stream(grok);
  ASSERT_TRUE(gr.final_event);
  EXPECT_TRUE(gr.pending.empty());
  EXPECT_EQ(gr.bursts, std::vector<std::string>{"\U0001F527 **Web** \u00B7 `vardeko`"});
  Event end = *gr.final_event;
  end["vardeko_reply"] = _grok_closing_reply({"Searching.", "Found it."}, {1}, std::nullopt);
  EXPECT_EQ(_parse_result(end, "grok"), (ParseResult{"Found it.", "gk-1", true}));
  EXPECT_EQ(usage_from_event(&end, "grok"), (Usage{std::nullopt, std::nullopt, std::nullopt, 1}));

  std::string orv =
      R"({"type":"session.started","sessionId":"o-1","route":"anthropic-api","provider":"anthropic","auth":"api_key"})"
      "\n"
      R"({"type":"tool_use_start","block":0,"sessionId":"o-1","tool":"bash"})" "\n"
      R"({"type":"tool_use_done","block":0,"sessionId":"o-1","tool":"bash","input":{"command":"ls"}})" "\n"
      R"({"type":"tool_result","block":0,"sessionId":"o-1","tool":"bash"})" "\n"
      R"({"type":"turn.completed","sessionId":"o-1","reply":"Listed.","route":"anthropic-api",)"
      R"("provider":"anthropic","auth":"api_key","contextTokensUsed":900,"contextWindowTokens":200000})" "\n";
  std::istringstream lines(orv);
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(_valid_orv_machine_event(*_safe_json(line), "anthropic-api")) << line;
  StreamRead ov = read_stream(orv);
  ASSERT_TRUE(ov.final_event);
  EXPECT_TRUE(ov.pending.empty());
  EXPECT_EQ(ov.bursts, std::vector<std::string>{"\U0001F527 **Bash** \u00B7 `ls`"});
  EXPECT_EQ(_parse_result(*ov.final_event, "orv"), (ParseResult{"Listed.", "o-1", true}));
  EXPECT_EQ(usage_from_event(&*ov.final_event, "orv"), (Usage{900, 200000, std::nullopt, std::nullopt}));
}

// The shared fixtures that script the stand-ins, read the way a run reads a
// child's output: line by line through the consumption loop, then the result
// rules of the harness.
TEST(HarnessStreams, TheSharedFixturesOfEveryHarness) {
  for (const char* harness : testing_support::AGENT_HARNESSES) {
    for (bool tools : {false, true}) {
      SCOPED_TRACE(std::string(harness) + (tools ? " tool turn" : " plain turn"));
      testing_support::AgentEvents events = tools ? testing_support::tool_turn_events(harness, "S-1")
                                                  : testing_support::success_events(harness, "S-1", "Done.");
      LineQueue lines;
      for (const auto& event : events) lines.put(event.dump() + "\n");
      lines.put(STREAM_END);
      double now = 0;
      ProgressRelay relay(nullptr, {.clock = [&] { return now; }});
      RunStats stats;
      std::vector<std::string> errors;
      ConsumeOptions o;
      o.relay = &relay;
      o.clock = [&] { return now; };
      o.poll = 0.01;
      o.harness = harness;
      o.stats = &stats;
      o.errors = &errors;
      if (std::string(harness) == "orv") o.expected_orv_route = testing_support::ORV_ROUTE;
      int kills = 0;
      LoopResult ended = _consume([&](double timeout) { return lines.get(timeout); }, [&] { ++kills; }, o);
      EXPECT_EQ(ended.kind, std::nullopt);
      EXPECT_EQ(kills, 0);
      EXPECT_TRUE(errors.empty());
      ASSERT_TRUE(ended.result_event);
      const Event& result = *ended.result_event;
      EXPECT_EQ(_parse_result(result, harness), (ParseResult{tools ? testing_support::TURN_REPLY : "Done.", "S-1", true}))
          << result.dump();
      EXPECT_TRUE(_is_successful_terminal(result)) << result.dump();
      // OpenCode names its tools inside its parts, which carry no tool-use id.
      EXPECT_EQ(stats.saw_tools, tools && std::string(harness) != "opencode");
      if (tools) {
        std::vector<std::string> bursts;
        for (const auto& event : events) {
          std::string burst = _format_tool_burst(_tool_lines_from_event(*_safe_json(event.dump()), 160));
          if (!burst.empty()) bursts.push_back(burst);
        }
        // codex runs commands through its shell; the others name their tool "bash".
        std::string label = std::string(harness) == "codex" ? "Shell" : "Bash";
        EXPECT_EQ(bursts, std::vector<std::string>{"\U0001F527 **" + label + "** \u00B7 `make test`"});
      }
    }
  }
}

}  // namespace
}  // namespace vardeko::agent
