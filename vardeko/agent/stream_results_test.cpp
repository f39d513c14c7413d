#include "vardeko/agent/stream_results.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) {
  auto event = _safe_json(text);
  EXPECT_TRUE(event) << text;
  return event.value_or(Event::object());
}

struct ResultCase {
  const char* harness;
  const char* line;
  ParseResult expected;
};

TEST(ParseResult, PerHarnessTerminalEvents) {
  const std::vector<ResultCase> cases{
      // claude
      {"claude", R"({"type":"result","subtype":"success","is_error":false,"result":"  Done.\n","session_id":"c-1"})",
       {"Done.", "c-1", true}},
      {"claude", R"({"type":"result","subtype":"success","is_error":true,"result":"x","session_id":"c-1"})",
       {"x", "c-1", false}},
      {"claude", R"({"type":"result","subtype":"success","result":"ok"})", {"ok", std::nullopt, true}},
      {"claude", R"({"type":"result","result":"ok","session_id":""})", {"ok", "", false}},
      {"claude", R"({"subtype":"success"})", {"", std::nullopt, true}},
      {"claude", R"({"type":"result","subtype":"error_max_turns","session_id":null})", {"", std::nullopt, false}},
      // any other name reads like claude
      {"gemini", R"({"subtype":"success","result":" hi ","session_id":"g"})", {"hi", "g", true}},
      // codex
      {"codex", R"({"type":"turn.completed","vardeko_reply":" All set ","thread_id":"th-9"})",
       {"All set", "th-9", true}},
      {"codex", R"({"type":"turn.failed","thread_id":"th-9","error":{"message":"x"}})", {"", "th-9", false}},
      {"codex", R"({"type":"turn.completed","result":"ignored"})", {"", std::nullopt, true}},
      // opencode
      {"opencode", R"({"type":"opencode.completed","vardeko_ok":true,"vardeko_reply":"Fine.","sessionID":"ses_1"})",
       {"Fine.", "ses_1", true}},
      {"opencode", R"({"type":"opencode.completed","vardeko_reply":"Fine.","sessionID":"ses_1"})",
       {"Fine.", "ses_1", false}},
      {"opencode", R"({"type":"opencode.completed","vardeko_ok":false})", {"", std::nullopt, false}},
      {"opencode", R"({"type":"text","vardeko_ok":true})", {"", std::nullopt, false}},
      // grok
      {"grok", R"({"type":"end","sessionId":"gk"})", {"", "gk", true}},
      {"grok", R"({"type":"end","vardeko_reply":"\n Bye \n"})", {"Bye", std::nullopt, true}},
      {"grok", R"({"type":"error","vardeko_reply":"x","sessionId":"gk"})", {"x", "gk", false}},
      // orv
      {"orv", R"({"type":"turn.completed","vardeko_reply":" R ","sessionId":"s1"})", {"R", "s1", true}},
      {"orv", R"({"type":"turn.completed","vardeko_reply":null,"reply":"not this"})", {"", std::nullopt, true}},
      {"orv", R"({"type":"turn.completed","reply":" from reply "})", {"from reply", std::nullopt, true}},
      {"orv", R"({"type":"turn.completed","reply":5})", {"", std::nullopt, true}},
      {"orv", R"({"type":"turn.completed","vardeko_orv_active_session_id":"","activeSessionId":"a2","sessionId":"s"})",
       {"", "a2", true}},
      {"orv", R"({"type":"turn.completed","vardeko_orv_active_session_id":"v1","activeSessionId":"a2"})",
       {"", "v1", true}},
      {"orv", R"({"type":"turn.completed","finishReason":"max_tokens"})", {"", std::nullopt, false}},
      {"orv", R"({"type":"turn.completed","finishReason":"end_turn"})", {"", std::nullopt, true}},
      {"orv", R"({"type":"turn.completed","finishReason":null})", {"", std::nullopt, true}},
      {"orv", R"({"type":"turn.completed","vardeko_completion_status":"incomplete"})", {"", std::nullopt, false}},
      {"orv", R"({"type":"turn.completed","vardeko_completion_status":"complete"})", {"", std::nullopt, true}},
      {"orv", R"({"type":"turn.error","reply":"x"})", {"x", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_parse_result(ev(c.line), c.harness), c.expected) << c.harness << " " << c.line;
  }
}

struct UsageCase {
  const char* harness;
  const char* line;
  std::optional<Usage> expected;
};

Usage usage(std::optional<long long> used, std::optional<long long> window, std::optional<std::string> model = {},
            std::optional<long long> turns = {}) {
  return Usage{used, window, model, turns};
}

TEST(UsageFromEvent, PerHarness) {
  const std::vector<UsageCase> cases{
      // claude: occupancy of the usage fields, window from the model when not given.
      {"claude",
       R"({"type":"result","usage":{"input_tokens":10,"cache_read_input_tokens":1000,"cache_creation_input_tokens":5,
           "output_tokens":7,"total_tokens":99},"model":"claude-sonnet-4-6","num_turns":3})",
       usage(1022, 200000, "claude-sonnet-4-6", 3)},
      {"claude", R"({"usage":{"input_tokens":10},"contextWindowTokens":50000})", usage(10, 50000)},
      {"claude", R"({"usage":{"input_tokens":10,"context_window":60000}})", usage(10, 60000)},
      {"claude", R"({"usage":{"input_tokens":10},"model":"claude-sonnet-5"})", usage(10, 1000000, "claude-sonnet-5")},
      // Tokens that do not fit the window are dropped; window and model stay.
      {"claude", R"({"usage":{"input_tokens":300000},"model":"claude-haiku-4-5"})",
       usage(std::nullopt, 200000, "claude-haiku-4-5")},
      {"claude", R"({"usage":{"input_tokens":-5}})", usage(std::nullopt, 200000)},
      // No integer token field: total_tokens, then contextTokensUsed, fit test still applies.
      {"claude", R"({"usage":{"input_tokens":"10","total_tokens":400}})", usage(400, 200000)},
      {"claude", R"({"usage":{"input_tokens":1.5},"contextTokensUsed":250})", usage(250, 200000)},
      {"claude", R"({"contextTokensUsed":250000})", usage(std::nullopt, 200000)},
      // A claude event always gets a window, so never none.
      {"claude", R"({})", usage(std::nullopt, 200000)},
      {"claude", R"({"model":"", "primaryModelId":"claude-opus-5"})", usage(std::nullopt, 1000000, "claude-opus-5")},
      // codex: no occupancy rule, no fit test.
      {"codex", R"({"type":"turn.completed","usage":{"input_tokens":10,"total_tokens":0}})", std::nullopt},
      {"codex", R"({"usage":{"total_tokens":0},"contextTokensUsed":0})", usage(0, std::nullopt)},
      {"codex", R"({"usage":{"total_tokens":900,"context_window":100}})", usage(900, 100)},
      {"codex", R"({"contextTokensUsed":5,"contextWindowTokens":0,"usage":{"context_window":64}})", usage(5, 64)},
      // orv and grok
      {"orv", R"({"contextTokensUsed":1200,"contextWindowTokens":128000,"primaryModelId":"gpt-x"})",
       usage(1200, 128000, "gpt-x")},
      {"grok", R"({"type":"end","num_turns":2})", usage(std::nullopt, std::nullopt, std::nullopt, 2)},
      {"grok", R"({"type":"end","num_turns":"2"})", std::nullopt},
      {"grok", R"({"type":"end","num_turns":2.0})", std::nullopt},
      {"opencode", R"({"type":"opencode.completed","model":7})", std::nullopt},
      {"opencode", R"({"type":"opencode.completed","usage":[1,2]})", std::nullopt},
  };
  for (const auto& c : cases) {
    Event event = ev(c.line);
    EXPECT_EQ(usage_from_event(&event, c.harness), c.expected) << c.harness << " " << c.line;
  }
  EXPECT_EQ(usage_from_event(nullptr, "claude"), std::nullopt);
  Event not_mapping = Event::array();
  EXPECT_EQ(usage_from_event(&not_mapping, "claude"), std::nullopt);
}

Outcome swallowed_outcome(const char* line) {
  Outcome outcome;
  outcome.returncode = 0;
  outcome.result_event = std::make_shared<const Event>(ev(line));
  return outcome;
}

TEST(ResumeSwallowed, OnlyACleanEmptyAnswerOnAResumedSession) {
  const char* empty_ok = R"({"type":"result","subtype":"success","result":"  "})";
  Outcome outcome = swallowed_outcome(empty_ok);
  EXPECT_TRUE(_resume_swallowed(outcome, "sess", "claude"));
  EXPECT_FALSE(_resume_swallowed(outcome, std::nullopt, "claude"));
  EXPECT_FALSE(_resume_swallowed(outcome, "", "claude"));
  EXPECT_FALSE(_resume_swallowed(swallowed_outcome(R"({"type":"turn.completed"})"), "sess", "codex"));

  Outcome no_exit = outcome;
  no_exit.returncode.reset();
  EXPECT_TRUE(_resume_swallowed(no_exit, "sess", "claude"));

  Outcome timed_out = outcome;
  timed_out.timed_out = "idle";
  EXPECT_FALSE(_resume_swallowed(timed_out, "sess", "claude"));
  Outcome failed_exit = outcome;
  failed_exit.returncode = 1;
  EXPECT_FALSE(_resume_swallowed(failed_exit, "sess", "claude"));
  Outcome relayed = outcome;
  relayed.relayed = {"said something"};
  EXPECT_FALSE(_resume_swallowed(relayed, "sess", "claude"));
  Outcome tools = outcome;
  tools.saw_tools = true;
  EXPECT_FALSE(_resume_swallowed(tools, "sess", "claude"));
  Outcome no_event = outcome;
  no_event.result_event.reset();
  EXPECT_FALSE(_resume_swallowed(no_event, "sess", "claude"));

  EXPECT_FALSE(_resume_swallowed(swallowed_outcome(R"({"type":"result","subtype":"success","result":"hi"})"), "sess",
                                 "claude"));
  EXPECT_FALSE(_resume_swallowed(swallowed_outcome(R"({"type":"result","subtype":"error"})"), "sess", "claude"));
  EXPECT_TRUE(_resume_swallowed(swallowed_outcome(R"({"type":"end"})"), "sess", "grok"));
  EXPECT_TRUE(_resume_swallowed(swallowed_outcome(R"({"type":"opencode.completed","vardeko_ok":true})"), "ses_1",
                                "opencode"));
}

}  // namespace
}  // namespace vardeko::agent
