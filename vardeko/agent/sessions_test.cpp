#include "vardeko/agent/sessions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardeko::agent {
namespace {

using Json = nlohmann::ordered_json;
using Id = std::optional<std::string>;

Outcome with_event(std::optional<Json> event, std::optional<std::string> timed_out = std::nullopt) {
  Outcome o;
  o.returncode = 0;
  if (event) o.result_event = std::make_shared<const Json>(std::move(*event));
  o.timed_out = std::move(timed_out);
  return o;
}

TEST(LandedSessionId, FirstPresentIdElseTheStartingOne) {
  struct Case {
    const char* name;
    std::optional<Json> event;
    Id start;
    Id expected;
  };
  const Case cases[] = {
      {"session_id", Json{{"session_id", "s"}}, "old", "s"},
      {"thread_id", Json{{"thread_id", "t"}}, "old", "t"},
      {"both: session_id first", Json{{"thread_id", "t"}, {"session_id", "s"}}, "old", "s"},
      {"sessionID", Json{{"sessionID", "o"}}, std::nullopt, "o"},
      {"sessionId", Json{{"sessionId", "v"}}, std::nullopt, "v"},
      {"empty and null values are skipped", Json{{"session_id", ""}, {"thread_id", nullptr}, {"sessionId", "v"}}, "x",
       "v"},
      {"false and zero are skipped", Json{{"session_id", false}, {"thread_id", 0}}, "x", "x"},
      {"no id keeps the start", Json{{"type", "result"}}, "old", "old"},
      {"no id and no start", Json{{"type", "result"}}, std::nullopt, std::nullopt},
      {"no event", std::nullopt, "old", "old"},
      {"empty event", Json::object(), "old", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_landed_session_id(with_event(c.event), c.start), c.expected);
  }
}

TEST(OrvSessionIds, PersistedAndProtocolRules) {
  Json active_empty{{"vardeko_orv_active_session_id", ""}, {"activeSessionId", "a"}, {"sessionId", "s"}};
  EXPECT_EQ(_orv_persisted_session_id(&active_empty, "f"), "a");
  Json numeric{{"sessionId", 42}};
  EXPECT_EQ(_orv_persisted_session_id(&numeric, "f"), "f");
  EXPECT_EQ(_orv_persisted_session_id(nullptr, "f"), "f");
  Json not_map = Json::array();
  EXPECT_EQ(_orv_persisted_session_id(&not_map, "f"), "f");

  Json plain{{"sessionId", "s"}};
  EXPECT_EQ(_orv_protocol_session_id(&plain, "f"), "f") << "no stamp, not accepted";
  Json stamped_harness{{"sessionId", "s"}, {"vardeko_harness", "orv"}};
  EXPECT_EQ(_orv_protocol_session_id(&stamped_harness, "f"), "s");
  Json pivot{{"sessionId", "s"}, {"vardeko_orv_pivot_only", true}};
  EXPECT_EQ(_orv_protocol_session_id(&pivot, "f"), "f");
  Json pivot_active{{"sessionId", "s"}, {"vardeko_orv_pivot_only", true}, {"vardeko_orv_active_session_id", "act"}};
  EXPECT_EQ(_orv_protocol_session_id(&pivot_active, "f"), "act");
  Json pivot_not_bool{{"sessionId", "s"}, {"vardeko_orv_pivot_only", 1}};
  EXPECT_EQ(_orv_protocol_session_id(&pivot_not_bool, "f"), "f") << "not pivot, and not accepted either";
  Json advertised_false{{"sessionId", "s"}, {"vardeko_orv_recovery_advertised", false}};
  EXPECT_EQ(_orv_protocol_session_id(&advertised_false, "f"), "s") << "presence counts";
  Json only_active{{"activeSessionId", "a"}, {"vardeko_harness", "orv"}};
  EXPECT_EQ(_orv_protocol_session_id(&only_active, "f"), "f") << "the plain active id is not read here";
}

TEST(OrvSessionIds, ExitRuleFollowsTheStopReason) {
  Json event{{"sessionId", "s"}, {"activeSessionId", "a"}};
  Outcome normal = with_event(event);
  Outcome protocol = with_event(event, "orv_protocol");
  EXPECT_EQ(_orv_exit_session_id(&normal, "start", "orv"), "a");
  EXPECT_EQ(_orv_exit_session_id(&protocol, "start", "orv"), "start") << "no stamps, fallback";
  EXPECT_EQ(_orv_exit_session_id(&normal, "start", "codex"), "start");
  EXPECT_EQ(_orv_exit_session_id(nullptr, "start", "orv"), "start");
  Outcome no_event = with_event(std::nullopt, "stall");
  EXPECT_EQ(_orv_exit_session_id(&no_event, std::nullopt, "orv"), std::nullopt);
}

TEST(OrvSuppliedTerminalText, ErrorThenErrorMessageThenMessage) {
  EXPECT_EQ(_orv_supplied_terminal_text(Json{{"error", "  denied \n"}}), "denied");
  EXPECT_EQ(_orv_supplied_terminal_text(Json{{"error", {{"message", " inner "}}}, {"message", "outer"}}), "inner");
  EXPECT_EQ(_orv_supplied_terminal_text(Json{{"error", "   "}, {"message", " outer "}}), "outer");
  EXPECT_EQ(_orv_supplied_terminal_text(Json{{"error", {{"message", " "}}}, {"message", "outer"}}), "outer");
  EXPECT_EQ(_orv_supplied_terminal_text(Json{{"error", 5}, {"message", 7}}), "");
  EXPECT_EQ(_orv_supplied_terminal_text(Json::object()), "");
}

}  // namespace
}  // namespace vardeko::agent
