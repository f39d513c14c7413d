// The loop's handling of single events: the orv and OpenCode gates, the
// per-event progress steps and the choice of the result event.
#include "vardeko/agent/consume.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"

namespace vardeko::agent {
namespace {
using J = nlohmann::ordered_json;

constexpr const char* ROUTE = "anthropic-api";

// One run fed event by event; kills and what each relay received.
struct Events {
  double t = 0;
  int kills = 0;
  std::vector<std::string> notes, fanout, aux;
  std::vector<std::string> errors;
  std::vector<std::string> elsewhere;
  ProgressRelay relay{[this](const std::string& s) { notes.push_back(s); },
                      {.start = 0, .delay = 0, .interval = 0, .max_count = 100, .clock = [this] { return t; }}};
  std::unique_ptr<ConsumeRun> run;

  explicit Events(std::function<void(ConsumeOptions&)> tune = nullptr) {
    ConsumeOptions o;
    o.relay = &relay;
    o.clock = [this] { return t; };
    o.errors = &errors;
    o.orv_session_elsewhere = [this](const std::string& id) {
      return std::find(elsewhere.begin(), elsewhere.end(), id) != elsewhere.end();
    };
    if (tune) tune(o);
    run = std::make_unique<ConsumeRun>([](double) { return std::nullopt; }, [this] { ++kills; }, o);
  }
  // The end the event caused, as its kind ("" for an ordinary end), or none.
  std::optional<std::string> feed(const J& event) {
    auto ended = run->handle_event(event, t);
    if (!ended) return std::nullopt;
    return ended->kind.value_or("");
  }
  const J& result() const { return *run->result_event; }
};

J orv(J fields) {
  fields["route"] = ROUTE;
  fields["provider"] = "anthropic";
  fields["auth"] = "api_key";
  return fields;
}
J started(const std::string& session, J extra = J::object()) {
  J event = orv({{"type", "session.started"}, {"sessionId", session}});
  for (auto& [k, v] : extra.items()) event[k] = v;
  return event;
}
J delta(const std::string& session, const std::string& text) {
  return {{"type", "text_delta"}, {"sessionId", session}, {"text", text}};
}
J completed(const std::string& session, const std::string& reply, J extra = J::object()) {
  J event = orv({{"type", "turn.completed"}, {"sessionId", session}, {"reply", reply}, {"finishReason", "end_turn"}});
  for (auto& [k, v] : extra.items()) event[k] = v;
  return event;
}
J continuing(const std::string& session, const std::string& active) {
  return orv({{"type", "turn.continuing"}, {"sessionId", session}, {"activeSessionId", active}});
}
auto route_mode() {
  return [](ConsumeOptions& o) { o.expected_orv_route = ROUTE; };
}

// --- the gates ------------------------------------------------------------------------------------

TEST(ConsumeGates, RouteModeHoldsTheRuntimeToItsProtocol) {
  {
    Events e(route_mode());
    EXPECT_EQ(e.feed({{"type", "usage"}}), std::nullopt) << "a type outside the protocol is dropped";
    EXPECT_EQ(e.feed(started("s1")), std::nullopt);
    EXPECT_EQ(e.feed(delta("s1", "Hi")), std::nullopt);
    EXPECT_EQ(e.feed(completed("s1", "Hi")), std::nullopt) << "route mode goes on to the end of output";
    EXPECT_TRUE(e.run->orv_terminal_at);
    EXPECT_EQ(e.result()["vardeko_reply"], "Hi");
    EXPECT_EQ(e.feed({{"type", "usage"}}), std::nullopt) << "also after the terminal event";
    EXPECT_EQ(e.feed(delta("s1", "more")), "orv_protocol") << "a native event after the terminal one";
    EXPECT_EQ(e.kills, 1);
  }
  struct Case {
    std::string name;
    std::vector<J> events;
  };
  const Case breaches[] = {
      {"second start", {started("s1"), started("s2")}},
      {"completed before start", {completed("s1", "x")}},
      {"content before start", {delta("s1", "x")}},
      {"foreign terminal", {started("s1"), completed("s9", "x")}},
      {"no type", {J{{"sessionId", "s1"}}}},
      {"invalid machine event", {started("s1"), J{{"type", "text_delta"}, {"sessionId", "s1"}}}},
      {"foreign content", {started("s1"), delta("s2", "x")}},
  };
  for (const auto& c : breaches) {
    Events e(route_mode());
    std::optional<std::string> end;
    for (const auto& event : c.events) {
      end = e.feed(event);
      if (end) break;
    }
    EXPECT_EQ(end, "orv_protocol") << c.name;
    EXPECT_EQ(e.kills, 1) << c.name;
  }
}

TEST(ConsumeGates, AResumedTurnMustContinueTheExpectedSessionInEveryMode) {
  for (bool route : {true, false}) {
    Events e([route](ConsumeOptions& o) {
      if (route) o.expected_orv_route = ROUTE;
      o.expected_orv_session_id = "resume-me";
    });
    EXPECT_EQ(e.feed(started("other")), "orv_protocol") << route;
  }
  Events fine([](ConsumeOptions& o) { o.expected_orv_session_id = "resume-me"; });
  EXPECT_EQ(fine.feed(started("resume-me")), std::nullopt);
  EXPECT_EQ(fine.run->orv_started_id, "resume-me");
}

TEST(ConsumeGates, ContinuationsMoveTheActiveSessionAndNoteItOnce) {
  Events e(route_mode());
  e.feed(started("s1"));
  EXPECT_EQ(e.feed(continuing("s1", "s2")), std::nullopt);
  EXPECT_EQ(e.run->orv_active_id, "s2");
  e.relay.maybe_emit(1);
  EXPECT_EQ(e.notes, std::vector<std::string>{"\U0001F4AD Continuing safely\u2026"});
  EXPECT_EQ(e.feed(continuing("s2", "s3")), std::nullopt);
  e.relay.maybe_emit(2);
  EXPECT_EQ(e.notes.size(), 1u) << "the continuation note comes once per run";
  EXPECT_EQ(e.feed(continuing("s3", "s1")), "orv_protocol") << "never back to the first session";

  Events abandoned([](ConsumeOptions& o) {
    o.expected_orv_route = ROUTE;
    o.abandoned_session_ids = std::vector<std::string>{"old", ""};
  });
  abandoned.feed(started("s1"));
  EXPECT_EQ(abandoned.feed(continuing("s1", "old")), "orv_protocol");

  Events taken(route_mode());
  taken.elsewhere = {"busy"};
  taken.feed(started("s1"));
  EXPECT_EQ(taken.feed(continuing("s1", "busy")), "orv_protocol") << "another live turn holds it";
}

TEST(ConsumeGates, TerminalPivots) {
  // A turn.error naming an abandoned session without an accepted request is
  // allowed and leaves the active session alone.
  Events abandoned([](ConsumeOptions& o) {
    o.expected_orv_route = ROUTE;
    o.abandoned_session_ids = std::vector<std::string>{"old"};
  });
  abandoned.feed(started("s1"));
  J error = orv({{"type", "turn.error"}, {"sessionId", "s1"}, {"activeSessionId", "old"}, {"code", "x"},
                 {"error", "stopped"}});
  EXPECT_EQ(abandoned.feed(error), std::nullopt);
  EXPECT_EQ(abandoned.run->orv_active_id, "s1");

  // Outside route mode, a completed turn that names a new session held by
  // another live turn is accepted without moving there.
  Events legacy;
  legacy.elsewhere = {"new"};
  legacy.feed({{"type", "session.started"}, {"sessionId", "s1"}});
  EXPECT_EQ(legacy.feed({{"type", "turn.completed"}, {"sessionId", "s1"}, {"activeSessionId", "new"}, {"reply", "r"}}),
            "");
  EXPECT_EQ(legacy.run->orv_active_id, "s1");

  // After a pivot, a terminal event of the first session carries the
  // session the run is in.
  Events pivoted(route_mode());
  pivoted.feed(started("s1"));
  pivoted.feed(continuing("s1", "s2"));
  J plain = completed("s1", "done");
  EXPECT_EQ(pivoted.feed(plain), std::nullopt);
  EXPECT_EQ(pivoted.result()["activeSessionId"], "s2");
  EXPECT_EQ(pivoted.result()["vardeko_orv_active_session_id"], "s2");
  EXPECT_EQ(pivoted.result()["vardeko_orv_started_session_id"], "s1");

  // A forward request that the stop event permits moves the active session.
  Events forward(route_mode());
  forward.feed(started("s1"));
  J needs = orv({{"type", "turn.error"}, {"sessionId", "s1"}, {"activeSessionId", "s5"}, {"code", "needs_continuation"},
                 {"error", "continue"}, {"recoverable", true}, {"nextAction", "resume"}});
  EXPECT_EQ(forward.feed(needs), std::nullopt);
  EXPECT_EQ(forward.run->orv_active_id, "s5");
  Events refused(route_mode());
  refused.feed(started("s1"));
  J unsafe = needs;
  unsafe["recoverySafe"] = false;
  EXPECT_EQ(refused.feed(unsafe), "orv_protocol");
}

TEST(ConsumeGates, ContentOfAnotherSessionIsDroppedOutsideRouteMode) {
  std::vector<std::string> relayed;
  Events e([&](ConsumeOptions& o) { o.full_relay = [&](const std::string& t) { relayed.push_back(t); }; });
  e.feed({{"type", "session.started"}, {"sessionId", "s1"}});
  EXPECT_EQ(e.feed(delta("sub-agent", "not mine.")), std::nullopt);
  EXPECT_TRUE(e.run->orv_text_accum.empty());
  e.feed(delta("s1", "mine."));
  EXPECT_EQ(e.run->orv_text_accum, "mine.");
}

TEST(ConsumeGates, TheFirstAdvertisedCapabilityStays) {
  Events e;
  J owned = {{"owner", "orv"}, {"version", 1}, {"mode", "automatic"}};
  e.feed({{"type", "session.started"}, {"sessionId", "s1"}, {"toolset", "coding"}});
  EXPECT_FALSE(e.run->orv_recovery_capability.advertised);
  EXPECT_EQ(e.run->orv_log_toolset, "coding");
  e.feed({{"type", "session.started"}, {"sessionId", "s1"}, {"logicalTurnRecovery", false}});
  EXPECT_EQ(e.run->orv_recovery_capability, (orv_recovery::Capability{true, false}));
  e.feed({{"type", "session.started"}, {"sessionId", "s1"}, {"logicalTurnRecovery", owned}});
  EXPECT_EQ(e.run->orv_recovery_capability, (orv_recovery::Capability{true, false}));
}

TEST(ConsumeGates, UntypedOpenCodeEventsGoOnlyToTheirObserver) {
  Events e;
  EXPECT_EQ(e.feed({{"sessionID", "ses"}, {"weird", true}}), std::nullopt);
  EXPECT_TRUE(e.run->opencode_observer.active);
  EXPECT_TRUE(e.run->opencode_observer.failed);
}

// --- the per-event steps -----------------------------------------------------------------------

TEST(ConsumeSteps, ErrorTextsOfTheStream) {
  Events e;
  e.feed({{"type", "error"}, {"message", "  plain message "}});
  e.feed({{"type", "error"}, {"error", {{"name", "APIError"}, {"data", {{"message", "rate limited"}}}}}});
  e.feed({{"type", "error"}, {"error", {{"name", "OnlyName"}}}});
  e.feed({{"type", "error"}, {"error", {{"data", {{"message", "only message"}}}}}});
  e.feed({{"type", "error"}, {"error", {{"other", 1}}}});
  e.feed({{"type", "error"}, {"message", "   "}});
  e.feed({{"type", "turn.error"}, {"error", " orv failed "}});
  EXPECT_EQ(e.errors, (std::vector<std::string>{"plain message", "APIError: rate limited", "OnlyName",
                                                "only message", "orv failed"}));
}

J claude_text_only() {
  return {{"type", "assistant"}, {"message", {{"content", J::array({{{"type", "text"}, {"text", "Just words."}}})}}}};
}

J tool_call_with_text() {
  return {{"type", "assistant"},
          {"message", {{"content", J::array({{{"type", "text"}, {"text", "Reading it."}},
                                             {{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"},
                                              {"input", {{"file_path", "/tmp/x"}}}}})}}}};
}

TEST(ConsumeSteps, TheToolRoundHookMayStopTheTurn) {
  std::vector<std::size_t> rounds;
  Events stop([&](ConsumeOptions& o) {
    o.on_tool_round = [&](const std::vector<ToolRelayCall>& calls) -> std::optional<std::string> {
      rounds.push_back(calls.size());
      return "stop";
    };
  });
  EXPECT_EQ(stop.feed(claude_text_only()), std::nullopt);
  EXPECT_TRUE(rounds.empty()) << "asked only for events with tool calls";
  EXPECT_EQ(stop.feed(tool_call_with_text()), "qim_done");
  EXPECT_EQ(rounds, std::vector<std::size_t>{1});
  EXPECT_EQ(stop.kills, 1);

  Events failing([](ConsumeOptions& o) {
    o.on_tool_round = [](const std::vector<ToolRelayCall>&) -> std::optional<std::string> {
      throw std::runtime_error("hook broke");
    };
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(failing.feed(tool_call_with_text()), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] on_tool_round failed: hook broke\n");
  EXPECT_TRUE(failing.run->saw_tools);
  EXPECT_EQ(failing.run->pending_tools, std::set<std::string>{"t1"});
}

TEST(ConsumeSteps, AResumedCodexTurnMustStayOnItsThread) {
  Events same([](ConsumeOptions& o) { o.expected_session_id = "T1"; });
  EXPECT_EQ(same.feed({{"type", "thread.started"}, {"thread_id", "T1"}}), std::nullopt);
  EXPECT_EQ(same.run->codex_thread_id, "T1");
  Events other([](ConsumeOptions& o) { o.expected_session_id = "T1"; });
  EXPECT_EQ(other.feed({{"type", "thread.started"}, {"thread_id", "T2"}}), "history_identity");
  EXPECT_EQ(other.kills, 1);
}

J task_start(const std::string& id, const std::string& description) {
  return {{"type", "assistant"},
          {"message", {{"content", J::array({{{"type", "tool_use"}, {"id", id}, {"name", "Task"},
                                              {"input", {{"description", description}}}}})}}}};
}
J task_done(const std::string& id, const std::string& result) {
  return {{"type", "user"},
          {"message", {{"content", J::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}}}};
}

TEST(ConsumeSteps, FanOutLines) {
  testing_support::StateFolder state("consume-fanout");
  for (const char* mode : {"chatty", "full"}) {
    std::vector<std::string> lines;
    Events f([&](ConsumeOptions& o) {
      o.progress_mode = mode;
      o.fanout_relay = [&](const std::string& line) { lines.push_back(line); };
    });
    f.feed(task_start("a", "Search the docs"));
    f.feed(task_start("b", "Run the tests"));
    f.feed(task_done("a", "found 3 pages"));
    f.feed(task_done("zz", "stray"));
    std::vector<std::string> expected{"\U0001F9E9 1/2 done \u2014 Search the docs"};
    if (std::string(mode) == "full") expected.push_back("\U0001F527 found 3 pages");
    EXPECT_EQ(lines, expected) << mode;
    EXPECT_EQ(f.run->fanout_done, 1) << "a finish without start or title gives no line";
  }
  // Finishes that bring their own title count toward the total.
  std::vector<std::string> lines;
  Events g([&](ConsumeOptions& o) { o.fanout_relay = [&](const std::string& line) { lines.push_back(line); }; });
  g.feed({{"type", "item.completed"}, {"item", {{"id", "x"}, {"type", "subagent"}, {"description", "Audit"}}}});
  EXPECT_EQ(lines, std::vector<std::string>{"\U0001F9E9 1/1 done \u2014 Audit"});
  g.feed({{"type", "item.completed"},
          {"item", {{"id", "y"}, {"type", "subagent"}, {"description", "Use sk-ant-abcdefghijklmnop1234 now"}}}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find("sk-ant-abcdefghijklmnop1234"), std::string::npos) << "titles are masked too";
}

TEST(ConsumeSteps, OrvToolBlocksAreNamedByTheirStart) {
  Events e;
  e.feed({{"type", "session.started"}, {"sessionId", "s"}});
  e.feed({{"type", "tool_use_done"}, {"sessionId", "s"}, {"block", 4}});
  EXPECT_EQ(e.run->orv_block_tools.size(), 0u);
  e.feed({{"type", "tool_use_start"}, {"sessionId", "s"}, {"block", 7}, {"tool", "grep"}});
  EXPECT_EQ(e.run->orv_block_tools.size(), 1u);
  EXPECT_EQ(e.run->orv_block_tools.begin()->second, "grep");
  EXPECT_TRUE(e.run->saw_tools);
}

TEST(ConsumeSteps, AFinalEventClearsTheContinuationNoteInLiveModes) {
  Events e(route_mode());
  e.feed(started("s1"));
  e.feed(continuing("s1", "s2"));
  EXPECT_EQ(e.relay.pending(), "Continuing safely\u2026");
  e.feed(completed("s2", "ok"));
  EXPECT_EQ(e.relay.pending(), std::nullopt) << "chatty narrates live";

  Events concise([](ConsumeOptions& o) {
    o.expected_orv_route = ROUTE;
    o.progress_mode = "concise";
  });
  concise.feed(started("s1"));
  concise.feed(continuing("s1", "s2"));
  concise.feed(completed("s2", "ok"));
  EXPECT_EQ(concise.relay.pending(), "Continuing safely\u2026");
}

// --- the result event ----------------------------------------------------------------------------

TEST(ConsumeResult, CodexTurnsGetTheirThreadAndReply) {
  Events e;
  e.feed({{"type", "thread.started"}, {"thread_id", "T"}});
  e.feed({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "First part."}}}});
  e.feed({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", " Final answer. "}}}});
  EXPECT_EQ(e.feed({{"type", "turn.completed"}, {"usage", {{"input_tokens", 1}}}}), "");
  EXPECT_EQ(e.result()["thread_id"], "T");
  EXPECT_EQ(e.result()["vardeko_reply"], "Final answer.");
  EXPECT_EQ(e.kills, 0);

  Events early;
  early.feed({{"type", "turn.completed"}});
  EXPECT_TRUE(early.result()["thread_id"].is_null());

  Events failed;
  failed.feed({{"type", "thread.started"}, {"thread_id", "T"}});
  EXPECT_EQ(failed.feed({{"type", "turn.failed"}, {"error", {{"message", "boom"}}}}), "");
  EXPECT_EQ(failed.result()["thread_id"], "T");
}

TEST(ConsumeResult, OrvResultsCarryTheirSessionsAndRecoveryMarkers) {
  Events e;
  e.feed({{"type", "session.started"}, {"sessionId", "s1"}});
  e.feed(delta("s1", "The answer."));
  EXPECT_EQ(e.feed({{"type", "turn.completed"}, {"sessionId", "s1"}, {"reply", "The answer."}}), "");
  EXPECT_EQ(e.result()["vardeko_completion_status"], "complete");
  EXPECT_EQ(e.result()["vardeko_reply"], "The answer.");
  EXPECT_EQ(e.result()["vardeko_orv_recovery_advertised"], false);
  EXPECT_EQ(e.result()["vardeko_orv_recovery_owned"], false);
  EXPECT_EQ(e.result()["vardeko_orv_started_session_id"], "s1");
  EXPECT_EQ(e.result()["vardeko_orv_active_session_id"], "s1");
}

TEST(ConsumeResult, GrokAndClaudeFinalEvents) {
  Events grok;
  grok.feed({{"type", "text"}, {"data", "Here it is."}});
  EXPECT_EQ(grok.feed({{"type", "end"}, {"sessionId", "g1"}}), "");
  EXPECT_EQ(grok.result()["vardeko_reply"], "Here it is.");
  EXPECT_EQ(grok.result()["sessionId"], "g1");

  Events claude;
  J result = {{"type", "result"}, {"subtype", "success"}, {"result", "ok"}, {"session_id", "c"}};
  EXPECT_EQ(claude.feed(result), "");
  EXPECT_EQ(claude.result(), result);
}

}  // namespace
}  // namespace vardeko::agent
