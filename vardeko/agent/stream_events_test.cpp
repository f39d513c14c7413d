#include "vardeko/agent/stream_events.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "vardeko/orv_routes/routes.hpp"

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) { return Event::parse(text); }

TEST(SafeJson, ReadsOneObjectPerLine) {
  auto event = _safe_json("  \t{\"type\": \"result\", \"n\": 1}\r\n");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "result");
  EXPECT_EQ(_safe_json("{}"), Event::object());
  // Unicode white space around the object is white space too.
  EXPECT_TRUE(_safe_json("\u00A0\u2003{\"a\":1}\u3000"));
}

TEST(SafeJson, RefusesWhatIsNotOneObject) {
  for (const char* line : {"", "   \t ", "\n", "[1, 2]", "\"text\"", "42", "true", "false", "null",
                           "{\"a\": 1} trailing", "{\"a\": 1}{\"b\": 2}", "{\"a\": }", "{'a': 1}",
                           "{\"a\": \"\\x\"}", "{\"a\": NaN}", "not json at all"}) {
    EXPECT_FALSE(_safe_json(line)) << line;
  }
}

TEST(SafeJson, KeepsWholeNumbersApartAndLastRepeatWins) {
  auto event = _safe_json(R"({"block": 1, "frac": 1.0, "exp": 1e2, "k": 1, "k": 2})");
  ASSERT_TRUE(event);
  EXPECT_TRUE((*event)["block"].is_number_integer());
  EXPECT_TRUE((*event)["frac"].is_number_float());
  EXPECT_TRUE((*event)["exp"].is_number_float());
  EXPECT_EQ((*event)["k"], 2);
  EXPECT_EQ(event->begin().key(), "block");
}

TEST(SafeJson, OddBytesAndHugeLinesNeverThrow) {
  // A byte that is not UTF-8 inside a string reads as U+FFFD.
  auto event = _safe_json(std::string("{\"text\": \"a\xff") + "b\"}");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["text"], "a\uFFFDb");
  EXPECT_FALSE(_safe_json(std::string("\xc3\x28 \xff\xfe")));
  std::string huge = "{\"text\": \"" + std::string(4 * 1024 * 1024, 'x') + "\"}";
  auto big = _safe_json(huge);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["text"].get_ref<const std::string&>().size(), 4u * 1024 * 1024);
  EXPECT_FALSE(_safe_json(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(_safe_json(std::string(2 * 1024 * 1024, '{')));
  EXPECT_FALSE(_safe_json(std::string("{\"a\": 1}\0", 9)));
  EXPECT_FALSE(_safe_json(std::string("{\"a\": 1}\0garbage", 16)));
}

struct ValidityCase {
  const char* event;
  bool valid;
};

void expect_validity(const std::vector<ValidityCase>& cases, std::string_view route = "openrouter-api") {
  for (const auto& c : cases) EXPECT_EQ(_valid_orv_machine_event(ev(c.event), route), c.valid) << c.event;
}

TEST(OrvMachineEvent, DeltasAndBlockEvents) {
  expect_validity({
      {R"({"type": "text_delta", "text": "hi", "sessionId": "s1"})", true},
      {R"({"type": "text_delta", "text": "", "sessionId": "s1"})", true},
      {R"({"type": "text_delta", "text": "hi", "sessionId": ""})", false},
      {R"({"type": "thinking_delta", "text": 3, "sessionId": "s1"})", false},
      {R"({"type": "thinking_delta", "sessionId": "s1"})", false},
      {R"({"type": "tool_use_start", "block": 0, "sessionId": "", "tool": "bash"})", true},
      {R"({"type": "tool_use_start", "block": 0, "sessionId": "s"})", false},
      {R"({"type": "tool_use_input_delta", "block": 2, "sessionId": "s", "delta": "{"})", true},
      {R"({"type": "tool_use_input_delta", "block": 2, "sessionId": "s"})", false},
      {R"({"type": "tool_use_done", "block": 0, "sessionId": "s"})", true},
      {R"({"type": "tool_use_done", "block": 1.0, "sessionId": "s"})", false},
      {R"({"type": "tool_use_done", "block": -1, "sessionId": "s"})", false},
      {R"({"type": "tool_use_done", "block": true, "sessionId": "s"})", false},
      {R"({"type": "tool_use_done", "block": null, "sessionId": "s"})", false},
      {R"({"type": "tool_use_done", "block": 0, "sessionId": null})", false},
      {R"({"type": "tool_result", "block": 0, "sessionId": "s", "tool": "bash"})", true},
      {R"({"type": "tool_result", "block": 0, "sessionId": "s"})", false},
      {R"({"type": "tool_result", "block": null, "sessionId": "s", "tool": "x", "tool_use_id": "t"})", false},
  });
}

TEST(OrvMachineEvent, ToolUseAndToolResultWithoutBlock) {
  expect_validity({
      {R"({"type": "tool_use", "id": "t1", "name": "bash"})", true},
      {R"({"type": "tool_use", "id": "t1", "name": "bash", "input": {"command": "ls"}})", true},
      {R"({"type": "tool_use", "id": "t1", "name": "bash", "input": null})", false},
      {R"({"type": "tool_use", "id": "t1", "name": "bash", "input": "ls"})", false},
      {R"({"type": "tool_use", "id": "", "name": "bash"})", false},
      {R"({"type": "tool_use", "id": "t1", "name": ""})", false},
      {R"({"type": "tool_result", "tool_use_id": "", "toolUseId": "t2"})", true},
      {R"({"type": "tool_result", "tool_use_id": 5})", false},
      {R"({"type": "tool_result", "id": ""})", true},
      {R"({"type": "tool_result"})", false},
      {R"({"type": "tool_result", "tool_use_id": 0, "toolUseId": null, "id": "x"})", true},
  });
}

TEST(OrvMachineEvent, LifecycleEventsOnTheirRoute) {
  expect_validity({
      {R"({"type": "turn.error", "code": "x", "error": "boom"})", true},
      {R"({"type": "turn.error", "code": "x", "error": "boom", "provider": "anthropic"})", false},
      {R"({"type": "turn.error", "code": "x", "error": "boom", "route": null})", false},
      {R"({"type": "turn.error", "code": "x", "error": "boom", "sessionId": null})", true},
      {R"({"type": "turn.error", "code": "x", "error": "boom", "sessionId": ""})", false},
      {R"({"type": "turn.error", "code": 1, "error": "boom"})", false},
      {R"({"type": "turn.error", "code": "x"})", false},
      {R"({"type": "turn.error", "code": "x", "error": "e", "route": "openrouter-api", "provider": "openrouter",
           "auth": "api_key", "model": "m"})", true},
      {R"({"type": "session.started", "sessionId": "s", "route": "openrouter-api", "provider": "openrouter",
           "auth": "api_key"})", true},
      {R"({"type": "session.started", "sessionId": "s", "route": "openrouter-api", "provider": "openrouter"})",
       false},
      {R"({"type": "session.started", "sessionId": "s", "route": "openrouter-api", "provider": "openrouter",
           "auth": "api_key", "resumed": "yes"})", false},
      {R"({"type": "session.started", "sessionId": "s", "route": "openrouter-api", "provider": "openrouter",
           "auth": "api_key", "resumed": false, "model": ""})", false},
      {R"({"type": "session.started", "sessionId": "s", "route": "openrouter-api", "provider": "openrouter",
           "auth": "api_key", "resumed": true, "effort": "high", "toolset": "t", "permissionMode": "p",
           "activeSessionId": "a"})", true},
      {R"({"type": "session.started", "route": "openrouter-api", "provider": "openrouter", "auth": "api_key"})",
       false},
      {R"({"type": "turn.continuing", "sessionId": "s", "activeSessionId": "a", "route": "openrouter-api",
           "provider": "openrouter", "auth": "api_key"})", true},
      {R"({"type": "turn.continuing", "sessionId": "s", "activeSessionId": "a", "logicalTurnId": "",
           "route": "openrouter-api", "provider": "openrouter", "auth": "api_key"})", false},
      {R"({"type": "turn.continuing", "sessionId": "s", "activeSessionId": "a", "logicalTurnId": null,
           "route": "openrouter-api", "provider": "openrouter", "auth": "api_key"})", false},
      {R"({"type": "turn.continuing", "sessionId": "s", "route": "openrouter-api", "provider": "openrouter",
           "auth": "api_key"})", false},
      {R"({"type": "turn.completed", "sessionId": "s", "reply": "", "route": "openrouter-api",
           "provider": "openrouter", "auth": "api_key"})", true},
      {R"({"type": "turn.completed", "sessionId": "s", "route": "openrouter-api", "provider": "openrouter",
           "auth": "api_key"})", false},
      {R"({"type": "turn.completed", "sessionId": "s", "reply": "r", "route": "anthropic-api",
           "provider": "anthropic", "auth": "api_key"})", false},
  });
  expect_validity({{R"({"type": "session.started", "sessionId": "s", "route": "chatgpt-subscription",
                        "provider": "chatgpt", "auth": "subscription"})", true}},
                  "chatgpt-subscription");
}

TEST(OrvMachineEvent, OtherTypesAndMissingType) {
  expect_validity({
      {R"({"type": "usage"})", true},
      {R"({"type": "thread.started"})", true},
      {R"({"type": 3})", false},
      {R"({"text": "x"})", false},
      {R"({"type": null})", false},
  });
}

TEST(OrvMachineEvent, RouteErrorMatchNeedsAllThreeKeys) {
  Event full = ev(R"({"type": "turn.error", "route": "openrouter-api", "provider": "openrouter", "auth": "api_key"})");
  EXPECT_TRUE(_orv_turn_error_route_matches(full, "openrouter-api"));
  EXPECT_FALSE(_orv_turn_error_route_matches(full, "anthropic-api"));
  EXPECT_FALSE(_orv_turn_error_route_matches(full, ""));
  EXPECT_FALSE(_orv_turn_error_route_matches(full, "no-such-route"));
  for (const char* key : {"route", "provider", "auth"}) {
    Event missing = full;
    missing.erase(key);
    EXPECT_FALSE(_orv_turn_error_route_matches(missing, "openrouter-api")) << key;
    Event other = full;
    other[key] = "other";
    EXPECT_FALSE(_orv_turn_error_route_matches(other, "openrouter-api")) << key;
  }
  // The event's type does not matter.
  Event completed = full;
  completed["type"] = "turn.completed";
  EXPECT_TRUE(_orv_turn_error_route_matches(completed, "openrouter-api"));
  EXPECT_FALSE(_orv_turn_error_route_matches(Event::array(), "openrouter-api"));
}

TEST(OrvRoutes, EveryRouteHasItsProviderAndAuth) {
  const auto& expected = orv_routes::EXPECTED();
  ASSERT_EQ(expected.size(), orv_routes::ROUTE_IDS.size());
  EXPECT_EQ(expected.at("openrouter-api"), std::make_pair(std::string("openrouter"), std::string("api_key")));
  EXPECT_EQ(expected.at("anthropic-api"), std::make_pair(std::string("anthropic"), std::string("api_key")));
  EXPECT_EQ(expected.at("openai-api"), std::make_pair(std::string("openai"), std::string("api_key")));
  EXPECT_EQ(expected.at("grok-api"), std::make_pair(std::string("xai"), std::string("api_key")));
  EXPECT_EQ(expected.at("chatgpt-subscription"), std::make_pair(std::string("chatgpt"), std::string("subscription")));
  EXPECT_EQ(expected.at("grok-subscription"), std::make_pair(std::string("grok"), std::string("subscription")));
}

}  // namespace
}  // namespace vardeko::agent
