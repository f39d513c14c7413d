#include "vardeko/agent/stream_terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vardeko/agent/stream_results.hpp"

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) { return Event::parse(text); }
std::shared_ptr<const Event> shared(const std::string& text) { return std::make_shared<const Event>(ev(text)); }

TEST(FinalEvent, ClosingTypesOnly) {
  for (const char* type : {"result", "turn.completed", "turn.failed", "turn.error", "end"}) {
    EXPECT_TRUE(_is_final_event(Event{{"type", type}})) << type;
  }
  EXPECT_FALSE(_is_final_event(ev(R"({"type":"opencode.completed"})")));
  EXPECT_FALSE(_is_final_event(ev(R"({"type":"item.completed"})")));
  EXPECT_FALSE(_is_final_event(ev(R"({})")));
  EXPECT_FALSE(_is_final_event(ev(R"({"type":["result"]})")));
}

TEST(SuccessfulTerminal, PerHarness) {
  const std::vector<std::pair<const char*, bool>> cases{
      {R"({"type":"end"})", true},
      {R"({"type":"turn.completed"})", true},
      {R"({"type":"turn.completed","reply":null})", true},
      {R"({"type":"turn.completed","reply":null,"vardeko_completion_status":"failed"})", false},
      {R"({"type":"turn.completed","finishReason":"max_tokens"})", false},
      {R"({"type":"turn.completed","vardeko_harness":"orv","vardeko_completion_status":"paused"})", false},
      {R"({"type":"turn.completed","vardeko_completion_status":"paused"})", true},
      {R"({"type":"result","is_error":true})", false},
      {R"({"type":"result","is_error":false})", true},
      {R"({"type":"result"})", true},
      {R"({"type":"opencode.completed"})", false},
      {R"({"type":"opencode.completed","vardeko_ok":true})", true},
      {R"({"type":"turn.failed"})", false},
      {R"({"type":"turn.error"})", false},
      {R"({})", false},
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(_is_successful_terminal(ev(line)), ok) << line;
}

TEST(EffectfulItem, CommandsToolCallsAndFileChanges) {
  const std::vector<std::pair<const char*, bool>> cases{
      {R"({"type":"item.started","item":{"type":"command_execution"}})", true},
      {R"({"type":"item.completed","item":{"type":"file_change"}})", true},
      {R"({"type":"item.started","item":{"type":"mcp_tool_call"}})", true},
      {R"({"type":"item.started","item":{"type":"collab_tool_call"}})", true},
      {R"({"type":"item.completed","item":{"type":"agent_message"}})", false},
      {R"({"type":"item.completed","item":{"type":"reasoning"}})", false},
      {R"({"type":"item.started","item":"command_execution"})", false},
      {R"({"type":"item.updated","item":{"type":"command_execution"}})", false},
  };
  for (const auto& [line, effectful] : cases) EXPECT_EQ(_effectful_item(ev(line)), effectful) << line;
}

TEST(TurnFailed, MessageAndCapacity) {
  EXPECT_EQ(_turn_failed_message(ev(R"({"type":"turn.failed","error":{"message":"boom"}})")), "boom");
  EXPECT_EQ(_turn_failed_message(ev(R"({"type":"turn.failed","error":{"message":null}})")), "");
  EXPECT_EQ(_turn_failed_message(ev(R"({"type":"turn.failed","error":{"message":404}})")), "404");
  EXPECT_EQ(_turn_failed_message(ev(R"({"type":"turn.failed","error":"  as is "})")), "  as is ");
  EXPECT_EQ(_turn_failed_message(ev(R"({"type":"turn.failed","error":[1]})")), "");
  EXPECT_EQ(_turn_failed_message(ev(R"({"type":"turn.failed"})")), "");

  Event capacity{{"type", "turn.failed"},
                 {"error", {{"message", "  " + std::string(CAPACITY_SENTENCE) + " Retry later."}}}};
  EXPECT_TRUE(_is_capacity_event(capacity));
  EXPECT_TRUE(_is_capacity_event(ev(R"j({"error":"upstream Server_Overloaded (503)"})j")));
  EXPECT_FALSE(_is_capacity_event(ev(R"({"error":"selected model is at capacity. please try a different model."})")));
  EXPECT_FALSE(_is_capacity_event(ev(R"({"error":"Note: Selected model is at capacity. Please try a different model."})")));
}

TEST(CodexTurnKind, ConflictCapacityAndGenericFailures) {
  Event conflict = ev(R"({"type":"turn.completed","vardeko_conflict":true})");
  EXPECT_EQ(_codex_turn_kind(&conflict), "uncertain");
  Event completed = ev(R"({"type":"turn.completed"})");
  EXPECT_EQ(_codex_turn_kind(&completed), std::nullopt);
  Event generic = ev(R"({"type":"turn.failed","error":{"message":"stream disconnected"}})");
  EXPECT_EQ(_codex_turn_kind(&generic), "generic_failure");
  Event capacity = ev(R"({"type":"turn.failed","error":"server_overloaded"})");
  EXPECT_EQ(_codex_turn_kind(&capacity), "model_capacity");
  Event conflict_failed = ev(R"({"type":"turn.failed","error":"server_overloaded","vardeko_conflict":1})");
  EXPECT_EQ(_codex_turn_kind(&conflict_failed), "uncertain");
  EXPECT_EQ(_codex_turn_kind(nullptr), std::nullopt);
  Event list = Event::array();
  EXPECT_EQ(_codex_turn_kind(&list), std::nullopt);
}

TEST(CodexWork, StartedNotStartedUnknown) {
  Outcome tools;
  tools.saw_tools = true;
  EXPECT_EQ(_codex_work(tools), "started");
  Outcome effectful;
  effectful.effectful = true;
  effectful.result_event = shared(R"({"type":"turn.failed"})");
  EXPECT_EQ(_codex_work(effectful), "started");
  Outcome failed;
  failed.result_event = shared(R"({"type":"turn.failed"})");
  EXPECT_EQ(_codex_work(failed), "not_started");
  Outcome completed;
  completed.result_event = shared(R"({"type":"turn.completed"})");
  EXPECT_EQ(_codex_work(completed), "not_started");
  EXPECT_EQ(_codex_work(Outcome{}), "unknown");
  Outcome claude_result;
  claude_result.result_event = shared(R"({"type":"result"})");
  EXPECT_EQ(_codex_work(claude_result), "unknown");
}

TEST(WithoutChildOrvStamps, DropsTheBridgeStampsKeepsTheOrder) {
  Event event = ev(R"({"z":1,"vardeko_harness":"orv","type":"turn.completed","vardeko_orv_relay_proof":{},
      "vardeko_reply":"r","a":2})");
  Event copy = _without_child_orv_stamps(event);
  EXPECT_EQ(copy.dump(), R"({"z":1,"type":"turn.completed","vardeko_reply":"r","a":2})");
  EXPECT_TRUE(event.contains("vardeko_harness"));
}

void fill(LineQueue& queue, const std::vector<LineItem>& items) {
  for (const auto& item : items) queue.put(item);
}

TEST(MergeLateCodexTerminals, PicksUpTheUnreadTerminals) {
  {
    LineQueue queue;
    fill(queue, {std::string(R"({"type":"item.completed","item":{"type":"agent_message"}})"),
                 std::string(R"({"type":"turn.completed","thread_id":"t","vardeko_harness":"orv",
                                 "vardeko_orv_started_session_id":"s"})"),
                 STREAM_END});
    auto merged = _merge_late_codex_terminals(nullptr, queue);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->dump(), R"({"type":"turn.completed","thread_id":"t"})");
    EXPECT_FALSE(queue.get_nowait());
  }
  {
    auto given = shared(R"({"type":"turn.completed","thread_id":"t"})");
    LineQueue queue;
    fill(queue, {std::string(R"({"type":"turn.failed","error":{"message":"late","code":"x"}})")});
    auto merged = _merge_late_codex_terminals(given, queue);
    EXPECT_EQ(merged->dump(),
              R"({"type":"turn.completed","thread_id":"t","vardeko_failed_error":{"message":"late","code":"x"},)"
              R"("vardeko_conflict":true})");
    EXPECT_EQ(given->dump(), R"({"type":"turn.completed","thread_id":"t"})");
  }
  {
    auto given = shared(R"({"type":"turn.failed","error":"first"})");
    LineQueue queue;
    fill(queue, {std::string(R"({"type":"turn.completed"})")});
    auto merged = _merge_late_codex_terminals(given, queue);
    EXPECT_EQ(merged->dump(), R"({"type":"turn.failed","error":"first","vardeko_conflict":true})");
  }
  {
    auto given = shared(R"({"type":"turn.completed"})");
    LineQueue queue;
    fill(queue, {std::string(R"({"type":"turn.completed","late":1})")});
    EXPECT_EQ(_merge_late_codex_terminals(given, queue), given);
  }
  {
    // The end marker does not stop the reading; odd lines are skipped.
    LineQueue queue;
    fill(queue, {STREAM_END, std::string("not json"), std::string("[1]"), std::string(""),
                 std::string("{\"type\":\"turn.failed\",\"error\":\"e\"}\xff"),
                 std::string(R"({"type":"turn.failed","error":"e"})")});
    auto merged = _merge_late_codex_terminals(nullptr, queue);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->dump(), R"({"type":"turn.failed","error":"e"})");
  }
  {
    // A late failure without an error still marks the result; only one failure is taken.
    auto given = shared(R"({"type":"turn.completed"})");
    LineQueue queue;
    fill(queue, {std::string(R"({"type":"turn.failed"})"), std::string(R"({"type":"turn.failed","error":"2"})")});
    auto merged = _merge_late_codex_terminals(given, queue);
    EXPECT_EQ(merged->dump(), R"({"type":"turn.completed","vardeko_failed_error":null,"vardeko_conflict":true})");
  }
  {
    LineQueue empty;
    EXPECT_EQ(_merge_late_codex_terminals(nullptr, empty), nullptr);
    auto given = shared(R"({"type":"result"})");
    EXPECT_EQ(_merge_late_codex_terminals(given, empty), given);
  }
}

TEST(MergeLateCodexTerminals, AChildNeverWritesTheBridgesKeys) {
  LineQueue queue;
  fill(queue, {std::string(R"({"type":"turn.completed","thread_id":"t","vardeko_reply":"injected reply",)"
                           R"("vardeko_ok":true,"vardeko_store":true,"vardeko_conflict":false,"vardeko_harness":"orv",)"
                           R"("vardeko_orv_relay_proof":{"count":1},"vardeko_failed_error":"x","usage":{"a":1}})")});
  auto merged = _merge_late_codex_terminals(nullptr, queue);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->dump(), R"({"type":"turn.completed","thread_id":"t","usage":{"a":1}})");
  EXPECT_EQ(_parse_result(*merged, "codex").reply, "") << "no reply the child wrote in the bridge's name";

  // A late failure marks an existing result with the bridge's own keys only.
  auto given = shared(R"({"type":"turn.completed","vardeko_reply":"real"})");
  LineQueue late;
  fill(late, {std::string(R"({"type":"turn.failed","error":"boom","vardeko_reply":"injected"})")});
  EXPECT_EQ(_merge_late_codex_terminals(given, late)->dump(),
            R"({"type":"turn.completed","vardeko_reply":"real","vardeko_failed_error":"boom","vardeko_conflict":true})");

  EXPECT_EQ(_without_bridge_keys(ev(R"({"b":1,"vardeko_x":2,"a":3,"vardekoish":4})")).dump(),
            R"({"b":1,"a":3,"vardekoish":4})");
}

TEST(MergeLateCodexTerminals, ReadsWhatAReaderThreadLeft) {
  LineQueue queue;
  std::thread reader([&] {
    for (int i = 0; i < 500; ++i) queue.put(std::string(R"({"type":"item.completed","item":{"type":"reasoning"}})"));
    queue.put(std::string(R"({"type":"turn.failed","error":{"message":"late"}})"));
    queue.put(STREAM_END);
  });
  reader.join();
  auto given = shared(R"({"type":"turn.completed"})");
  auto merged = _merge_late_codex_terminals(given, queue);
  EXPECT_EQ((*merged)["vardeko_conflict"], true);
  EXPECT_EQ((*merged)["vardeko_failed_error"]["message"], "late");
  // A second call on the emptied queue gives back what it is given.
  EXPECT_EQ(_merge_late_codex_terminals(merged, queue), merged);
}

}  // namespace
}  // namespace vardeko::agent
