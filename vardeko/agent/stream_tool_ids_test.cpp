#include "vardeko/agent/stream_tool_ids.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) { return Event::parse(text); }

ToolIds opens(std::vector<std::string> ids) { return {std::move(ids), {}}; }
ToolIds closes(std::vector<std::string> ids) { return {{}, std::move(ids)}; }
const ToolIds nothing{};

TEST(ToolIds, EveryRuleByExample) {
  const std::vector<std::pair<const char*, ToolIds>> cases{
      // 1: orv blocks
      {R"({"type":"tool_use_start","block":3,"sessionId":"s7","tool":"bash"})", opens({"orv:s7:block:3"})},
      {R"({"type":"tool_result","block":3,"sessionId":"s7","tool":"bash"})", closes({"orv:s7:block:3"})},
      {R"({"type":"tool_use_start","block":true,"sessionId":"s7"})", nothing},
      {R"({"type":"tool_use_start","block":3.0,"sessionId":"s7"})", nothing},
      {R"({"type":"tool_use_start","block":"3","sessionId":"s7"})", nothing},
      {R"({"type":"turn.completed","block":3,"sessionId":"s7"})", nothing},
      // 2: orv tool_use opens its id, even with a block
      {R"({"type":"tool_use","id":"u1","name":"bash"})", opens({"u1"})},
      {R"({"type":"tool_use","id":"","name":"bash"})", opens({""})},
      {R"({"type":"tool_use","block":2,"sessionId":"s","id":"u2"})", opens({"u2"})},
      // 3: orv tool_result
      {R"({"type":"tool_result","tool_use_id":"","toolUseId":"t1"})", closes({"t1"})},
      {R"({"type":"tool_result","id":"r1"})", closes({"r1"})},
      {R"({"type":"tool_result","id":""})", closes({""})},
      {R"({"type":"tool_result"})", nothing},
      {R"({"type":"tool_result","tool_use_id":7})", nothing},
      // 4 and 5: claude stream events
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","id":"t2"}}})",
       opens({"t2"})},
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","id":"t2"}}})",
       nothing},
      {R"({"type":"stream_event","event":"text","message":{"content":[{"type":"tool_use","id":"x"}]}})", nothing},
      {R"({"type":"content_block_start","content_block":{"type":"tool_use","id":""}})", nothing},
      {R"({"type":"content_block_start","content_block":{"type":"tool_use","id":12}})", opens({"12"})},
      // 6: progress
      {R"({"type":"progress","toolUseID":"","parentToolUseID":"p1"})", opens({"p1"})},
      {R"({"type":"progress","data":{"toolUseID":"d1"}})", opens({"d1"})},
      {R"({"type":"progress","data":{"parentToolUseID":"d2"}})", opens({"d2"})},
      {R"({"type":"progress","toolUseID":5,"data":{"toolUseID":"d1"}})", opens({"d1"})},
      {R"({"type":"progress","data":[1]})", nothing},
      {R"({"type":"progress"})", nothing},
      // 7: codex command executions
      {R"({"type":"item.started","item":{"type":"command_execution","id":"c1"}})", opens({"c1"})},
      {R"({"type":"item.completed","item":{"type":"command_execution","id":"c1"}})", closes({"c1"})},
      {R"({"type":"item.completed","item":{"type":"command_execution"}})", nothing},
      {R"({"type":"item.completed","item":{"type":"file_change","id":"f1"}})", nothing},
      {R"({"type":"item.completed","item":{"type":"mcp_tool_call","id":"m1"}})", nothing},
      // 8: grok tool calls
      {R"({"type":"tool_call","toolCallId":"g1"})", opens({"g1"})},
      {R"({"type":"tool_call","toolCallId":"g1","status":"pending"})", opens({"g1"})},
      {R"({"type":"tool_call","toolCallId":"g1","status":"completed"})", closes({"g1"})},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"cancelled"})", closes({"g1"})},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"failed"})", closes({"g1"})},
      {R"({"type":"tool_call_update","toolCallId":"g1","status":"in_progress"})", nothing},
      {R"({"type":"tool_call_update","toolCallId":"g1"})", nothing},
      {R"({"type":"tool_call","status":"pending"})", nothing},
      // 9: claude messages
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a"},{"type":"text","text":"x"},
          {"type":"tool_use","id":"b"},{"type":"tool_use","id":"a"},{"type":"tool_use"}]}})",
       opens({"a", "b", "a"})},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a"},"x"]}})", closes({"a"})},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"a"}]}})", nothing},
      {R"({"type":"user","message":{"content":{"type":"tool_result"}}})", nothing},
      {R"({"type":"text","part":{"type":"tool","id":"p"}})", nothing},
      {R"({})", nothing},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(_tool_ids(ev(line)), expected) << line;
}

}  // namespace
}  // namespace vardeko::agent
