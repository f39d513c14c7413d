#include "vardeko/agent/stream_subagents.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) { return Event::parse(text); }

TEST(SubagentNames, NormaliseAndTest) {
  EXPECT_EQ(_normalize_tool_name(""), "");
  EXPECT_EQ(_normalize_tool_name("  Spawn-Agent "), "spawn_agent");
  EXPECT_EQ(_normalize_tool_name("Sub Agent"), "subagent");
  EXPECT_EQ(_normalize_tool_name("a\tb"), "a\tb");
  for (const char* name : {"TASK", "worker", "Workflow", "my-subagent", "Agent", "Explorer", "spawn-subagent",
                           "run_subagent_job", "Spawned-Agent"}) {
    EXPECT_TRUE(is_subagent_tool(name)) << name;
  }
  for (const char* name : {"agent_message", "command_execution", "Read", "Bash", "", "Spawn Agent"}) {
    EXPECT_FALSE(is_subagent_tool(name)) << name;
  }
}

TEST(SubagentTitle, FirstLineCleaned) {
  EXPECT_EQ(_subagent_title(""), "task");
  EXPECT_EQ(_subagent_title(" \n ", "Explorer"), "Explorer");
  EXPECT_EQ(_subagent_title("  Review the parser\nand then anything else"), "Review the parser");
  EXPECT_EQ(_subagent_title("First\u2028second"), "First");
  EXPECT_EQ(_subagent_title("First\x1dsecond"), "First");
  std::string long_line = "Look through every module of the bridge and list the places where a reply is sent twice";
  EXPECT_EQ(_subagent_title(long_line), "Look through every module of the bridge and list the places where a reply is\u2026");
  EXPECT_EQ(_subagent_title("x", ""), "x");
}

TEST(SubagentTitle, FromToolInput) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {R"({"description":"  ","prompt":"Find the failing test"})", "Find the failing test"},
      {R"({"description":5,"title":"Audit logs"})", "Audit logs"},
      {R"({"name":"helper","prompt":"p"})", "helper"},
      {R"({"command":"make test\nmake lint"})", "make test"},
      {R"({})", "fallback"},
      {R"(" A text input\nsecond line")", "A text input"},
      {R"(null)", "fallback"},
  };
  for (const auto& [input, expected] : cases) {
    Event value = ev(input);
    EXPECT_EQ(_subagent_title_from_input(&value, "fallback"), expected) << input;
  }
  EXPECT_EQ(_subagent_title_from_input(nullptr), "task");
}

TEST(SubagentResultText, TextsListsAndMappings) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {R"([" A ",{"text":"B"},"  "])", "A B"},
      {R"({"content":[],"output":"finished"})", "finished"},
      {R"({"content":{"text":"inner"}})", ""},
      {R"({"content":{"text":"inner"},"summary":"later"})", "later"},
      {R"({"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]})", "one two"},
      {R"({"text":"  ","result":" r "})", "r"},
      {R"(42)", ""},
      {R"(null)", ""},
      {R"(" plain ")", "plain"},
  };
  for (const auto& [payload, expected] : cases) {
    Event value = ev(payload);
    EXPECT_EQ(_subagent_result_text(&value), expected) << payload;
  }
  EXPECT_EQ(_subagent_result_text(nullptr), "");
}

using Phases = std::vector<SubagentPhase>;

TEST(SubagentPhases, EachStream) {
  const std::vector<std::pair<const char*, Phases>> cases{
      // codex
      {R"({"type":"item.started","item":{"type":"explorer","id":"i1","description":"Scan the repo"}})",
       {{"i1", "Scan the repo", "start", ""}}},
      {R"({"type":"item.started","item":{"type":"explorer","thread_id":"t1","description":"Scan"}})",
       {{"t1", "Scan", "start", ""}}},
      {R"({"type":"item.updated","item":{"type":"explorer","id":"i1"}})", {}},
      {R"({"type":"item.completed","item":{"type":"explorer","id":"i1","description":"Scan","result":" Found 3 "}})",
       {{"i1", "Scan", "done", "Found 3"}}},
      {R"({"type":"item.started","item":{"type":"Explorer","id":"i2"}})", {{"i2", "Explorer", "start", ""}}},
      {R"({"type":"item.started","item":{"type":"command_execution","id":"c1"}})", {}},
      {R"({"type":"item.started","item":{"type":"worker"}})", {}},
      // grok
      {R"({"type":"tool_call","toolCallId":"g1","toolName":"task","rawInput":{"description":"Check docs"}})",
       {{"g1", "Check docs", "start", ""}}},
      {R"({"type":"tool_call","toolCallId":"g1","title":"Spawn-Agent"})", {{"g1", "task", "start", ""}}},
      {R"({"type":"tool_call","toolName":"task"})", {}},
      {R"({"type":"tool_call","toolCallId":"g1","toolName":"bash"})", {}},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"completed","rawInput":{"prompt":"Summarise"},
          "content":[{"type":"text","text":"All good"}]})",
       {{"g1", "Summarise", "done", "All good"}}},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"failed"})", {{"g1", "task", "done", ""}}},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"completed","toolName":"Bash"})", {}},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"in_progress","toolName":"task"})", {}},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"cancelled","toolName":"Task"})",
       {{"g1", "Task", "done", ""}}},
      // opencode
      {R"({"type":"tool_use","part":{"type":"tool","tool":"task","state":{"input":{"description":"Fix"},
          "output":"fixed"}}})",
       {{"task", "Fix", "done", "fixed"}}},
      {R"({"type":"tool_use","part":{"type":"tool","tool":"Task"}})", {{"Task", "Task", "done", ""}}},
      {R"({"type":"tool_use","id":"e1","part":{"type":"tool","tool":"task"}})", {{"e1", "task", "done", ""}}},
      {R"({"type":"tool_use","id":"e1","part":{"type":"tool","id":"p1","tool":"task","state":"x"}})",
       {{"p1", "task", "done", ""}}},
      {R"({"type":"tool_use","part":{"type":"tool","tool":"bash"}})", {}},
      // claude
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a1","name":"Task",
          "input":{"description":"Review","prompt":"long"}},{"type":"tool_use","id":"a2","name":"Read"},
          {"type":"tool_use","name":"Task"}]}})",
       {{"a1", "Review", "start", ""}}},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a1","content":"done A"},
          {"type":"tool_result","tool_use_id":"a2","content":[{"type":"text","text":"done B"}]},
          {"type":"tool_result"}]}})",
       {{"a1", "", "done", "done A"}, {"a2", "", "done", "done B"}}},
      {R"({"type":"result"})", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(_subagent_phases(ev(line)), expected) << line;
}

}  // namespace
}  // namespace vardeko::agent
