// The turn driver's reading of a run: scripted runs through the driver's
// launch seam, on an injected clock, for the stop reasons, failures and
// results, the session the turn keeps, and the orv logical turn with its
// continuations.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/agent/turn.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/opencode_completion.hpp"
#include "vardeko/orv_recovery.hpp"
#include "vardeko/turnctl.hpp"

namespace vardeko::agent {
namespace {

using J = nlohmann::ordered_json;
using testing_support::StateFolder;

std::shared_ptr<const J> event(J value) { return std::make_shared<const J>(std::move(value)); }

J claude_result(const std::string& reply, const std::string& session, bool is_error = false) {
  return {{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", reply}, {"session_id", session}};
}

// Runs a turn whose launches answer from a queue, on a clock the test moves.
class ScriptedTurn {
 public:
  explicit ScriptedTurn(std::vector<Outcome> outcomes, double* now = nullptr)
      : outcomes_(outcomes.begin(), outcomes.end()), now_(now) {}

  AgentResult run(const std::string& text, std::optional<std::string> session_id, RunOptions options) {
    options.working_dir = "";
    DriverArguments arguments{.text = text, .session_id = std::move(session_id), .options = std::move(options)};
    arguments.clock = [this] { return now_ ? *now_ : 1000.0; };
    arguments.launcher = [this](const LaunchCall& call) {
      calls.push_back(call);
      if (on_launch) on_launch(calls.size());
      if (outcomes_.empty()) throw std::runtime_error("no scripted run left");
      Outcome next = outcomes_.front();
      outcomes_.pop_front();
      return next;
    };
    return _run(arguments);
  }

  std::vector<LaunchCall> calls;
  std::function<void(std::size_t)> on_launch;

 private:
  std::deque<Outcome> outcomes_;
  double* now_;
};

class DriverTest : public ::testing::Test {
 protected:
  StateFolder state_{"driver"};
};

const std::string W = "\u26A0\uFE0F ";

TEST_F(DriverTest, StopReasonsAndFailuresBecomeResults) {
  const std::string ceiling = std::to_string(config::timeouts().AGENT_TOOL_IDLE_CEILING);
  struct Case {
    std::string name;
    std::string harness;
    Outcome outcome;
    std::string reply;
    std::optional<std::string> session;
    bool ok;
    std::optional<Interruption> interruption{};
    bool prompt_sent = false;
    RunOptions options{};
  };
  const std::vector<Case> cases{
      {"provider error", "opencode", {.timed_out = "provider_error"},
       W + "The OpenCode model provider kept erroring, so I stopped. Try again, or /harness claude.", "s-in", false},
      {"stall", "opencode", {.timed_out = "stall"},
       W + "the session produced nothing at all for 600s \u2014 it looks like it never started. Try again, or /harness claude.",
       "s-in", false},
      {"history identity", "codex", {.timed_out = "history_identity"},
       W + "Codex resumed an unexpected conversation. I stopped the turn and did not retry it.", "s-in", false},
      {"cancelled", "claude", {.timed_out = "cancelled", .prompt_sent = true}, "", "s-in", false},
      {"child exit without work", "claude", {.timed_out = "child_exited", .elapsed_s = 125.2, .prompt_sent = true},
       W + "that turn's process ended without a reply after 2m 5s. The lane is free. You can send the request again.",
       "s-in", false, std::nullopt, true},
      {"child exit of codex after tools", "codex",
       {.timed_out = "child_exited", .elapsed_s = 0.5, .saw_tools = true},
       W + "that turn's process ended without a reply. It had already started work \u2014 check the repo before you "
           "send the same request again.",
       "s-in", false, Interruption{"generic_failure", "started"}},
      {"child exit after a captured answer", "claude",
       {.result_event = event(claude_result("All done.", "s-new")), .timed_out = "child_exited", .prompt_sent = true},
       "All done.", "s-new", true, std::nullopt, true},
      {"tool stall", "claude", {.timed_out = "tool_stall"},
       W + "a tool ran " + ceiling + "s with no output at all, so I stopped the turn. Try again or narrow it.", "s-in",
       false},
      {"absolute ceiling", "claude", {.timed_out = "absolute"},
       W + "that ran past the 1800s ceiling, so I stopped. Try again or narrow it.", "s-in", false, std::nullopt, false,
       RunOptions{.max_timeout = 1800}},
      {"absolute ceiling of orv", "orv", {.timed_out = "absolute"},
       W + "that ran past the 1800.0s ceiling, so I stopped. This stop may not include ORV's final reply. Check partial "
           "work before sending the same request again.",
       "s-in", false, std::nullopt, false, RunOptions{.max_timeout = 1800.0}},
      {"failed exit", "claude", {.returncode = 2, .stderr_text = "boom"}, W + "The session errored (exit 2).\n(detail: boom)",
       "s-in", false},
      {"failed exit with a landed session", "claude",
       {.returncode = 1, .result_event = event(claude_result("", "s-landed", true)), .stderr_text = ""},
       W + "The session errored (exit 1). Details were logged locally.", "s-landed", false},
      {"no result event", "claude", {.returncode = 0}, W + "I got an unreadable response from the session.", "s-in",
       false},
      {"success", "claude", {.returncode = 0, .result_event = event(claude_result("Hello there", "s-out")), .prompt_sent = true},
       "Hello there", "s-out", true, std::nullopt, true},
      {"empty success", "claude",
       {.returncode = 0, .result_event = event(claude_result("", "s-out")), .saw_tools = true, .prompt_sent = true},
       "(the session returned no text)", "s-out", true, std::nullopt, true, RunOptions{.stream_mode = "summary"}},
      {"opencode stopped early", "opencode",
       {.returncode = 0,
        .result_event = event({{"type", "step_finish"}, {"sessionID", "oc-1"}, {"vardeko_opencode_incomplete", true},
                               {"vardeko_reply", "partial"}, {"vardeko_ok", true}})},
       std::string(opencode_completion::INCOMPLETE_REPLY), "oc-1", false},
      {"orv paused for a check-in", "orv",
       {.returncode = 0,
        .result_event = event({{"type", "turn.completed"}, {"sessionId", "o-1"}, {"vardeko_harness", "orv"},
                               {"vardeko_completion_status", "paused"}, {"finishReason", "checkin"},
                               {"vardeko_reply", ""}})},
       W + "The assistant paused for a check-in. The task is not marked complete.", "o-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options = c.options;
    options.harness = c.harness;
    ScriptedTurn turn({c.outcome});
    AgentResult result = turn.run("hi", "s-in", options);
    EXPECT_EQ(result.reply, c.reply);
    EXPECT_EQ(result.session_id, c.session);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.interruption, c.interruption);
    EXPECT_EQ(result.prompt_sent, c.prompt_sent);
    EXPECT_EQ(turn.calls.size(), 1u);
  }
}

TEST_F(DriverTest, OpeningRefusesUnknownHarnessesAndBadTimeLimits) {
  ScriptedTurn turn({});
  EXPECT_EQ(turn.run("hi", "s", {.harness = "Claude"}),
            (AgentResult{.reply = W + "I don't know how to run the 'Claude' harness.", .session_id = "s", .ok = false}));
  for (TurnMaxTimeout limit : {TurnMaxTimeout{Seconds(0)}, TurnMaxTimeout{Seconds(-5)},
                               TurnMaxTimeout{Seconds(std::nan(""))}, TurnMaxTimeout{Seconds(INFINITY)}}) {
    EXPECT_EQ(turn.run("hi", "s", {.max_timeout = limit}).reply,
              W + "The turn time limit must be a positive finite number.");
  }
  EXPECT_TRUE(turn.calls.empty());
}

TEST_F(DriverTest, EveryLaunchGetsWhatIsLeftOfOneBudget) {
  double now = 1000.0;
  ScriptedTurn turn({{.returncode = 0, .result_event = event(claude_result("", "s-in"))},
                     {.returncode = 0, .result_event = event(claude_result("second", "s-in"))}},
                    &now);
  turn.on_launch = [&](std::size_t) { now += 650.0; };
  AgentResult result = turn.run("hi", "s-in", {.max_timeout = 600});
  ASSERT_EQ(turn.calls.size(), 2u) << "the empty resumed answer is sent once more";
  EXPECT_EQ(turn.calls[0].timeout, 600.0);
  EXPECT_EQ(turn.calls[1].timeout, 0.0) << "never below zero";
  EXPECT_EQ(turn.calls[1].argv, turn.calls[0].argv);
  EXPECT_EQ(turn.calls[1].prompt, turn.calls[0].prompt);
  EXPECT_EQ(result.reply, "second");
}

TEST_F(DriverTest, AnEmptyResumedAnswerIsRetriedOnceOnly) {
  const Outcome empty{.returncode = 0, .result_event = event(claude_result("", "s-in"))};
  ScriptedTurn twice({empty, empty, empty});
  AgentResult result = twice.run("hi", "s-in", {});
  EXPECT_EQ(twice.calls.size(), 2u);
  EXPECT_EQ(result, (AgentResult{.reply = W + "that message was not answered \u2014 the session came back empty "
                                              "twice. Send it again, or /new to start fresh.",
                                 .session_id = "s-in",
                                 .ok = false}));
  for (auto [harness, session] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"codex", "s-in"}, {"claude", std::nullopt}}) {
    ScriptedTurn once({empty, empty});
    once.run("hi", session, {.harness = harness, .stream_mode = "summary"});
    EXPECT_EQ(once.calls.size(), 1u) << harness;
  }
}

// --- the orv logical turn ----------------------------------------------------------------------------

J needs_continuation(const std::string& session, J extra = J::object()) {
  J e = {{"type", "turn.error"},
         {"code", "needs_continuation"},
         {"recoverable", true},
         {"nextAction", "resume"},
         {"sessionId", session},
         {"vardeko_harness", "orv"},
         {"vardeko_orv_started_session_id", session}};
  for (auto& [key, value] : extra.items()) e[key] = value;
  return e;
}

Outcome continuation_run(const std::string& session, std::vector<std::string> relayed, J extra = J::object()) {
  return {.returncode = ORV_CONTINUATION_EXIT,
          .result_event = event(needs_continuation(session, std::move(extra))),
          .relayed = std::move(relayed),
          .prompt_sent = true};
}

Outcome orv_done(const std::string& session, const std::string& reply) {
  return {.returncode = 0,
          .result_event = event({{"type", "turn.completed"}, {"sessionId", session}, {"vardeko_harness", "orv"},
                                 {"vardeko_completion_status", "complete"}, {"vardeko_reply", reply}, {"reply", reply}})};
}

TEST_F(DriverTest, OrvContinuesSafelyAndKeepsWhatEveryRunRelayed) {
  ScriptedTurn turn({continuation_run("o-1", {"first"}), orv_done("o-1", "Finished.")});
  AgentResult result = turn.run("hi", "o-1", {.harness = "orv", .stream_mode = "summary"});
  ASSERT_EQ(turn.calls.size(), 2u);
  EXPECT_EQ(result.reply, "Finished.");
  EXPECT_EQ(result.session_id, "o-1");
  EXPECT_TRUE(result.prompt_sent) << "the first run sent its prompt";
  EXPECT_NE(turn.calls[1].prompt.find(orv_recovery::CONTINUATION_PROMPT), std::string::npos);
  EXPECT_EQ(turn.calls[1].extra_env.at("_VARDEKO_ORV_RESUME"), "o-1");
}

TEST_F(DriverTest, OrvStopsAfterThreeContinuations) {
  ScriptedTurn turn({continuation_run("o-1", {"a"}), continuation_run("o-1", {"b"}), continuation_run("o-1", {"c"}),
                     continuation_run("o-1", {"d"})});
  AgentResult result = turn.run("hi", "o-1", {.harness = "orv"});
  EXPECT_EQ(turn.calls.size(), 4u);
  EXPECT_EQ(result, (AgentResult{.reply = std::string(orv_recovery::EXHAUSTED_REPLY),
                                 .session_id = "o-1",
                                 .ok = false,
                                 .relayed = {"a", "b", "c", "d"},
                                 .prompt_sent = true}));
}

TEST_F(DriverTest, OrvPivotMovesTheKeptSessionAndAbandonsTheOldOne) {
  ScriptedTurn turn({continuation_run("o-1", {}, {{"activeSessionId", "o-2"}}), orv_done("o-2", "Done on o-2.")});
  AgentResult result = turn.run("hi", "o-1", {.harness = "orv"});
  ASSERT_EQ(turn.calls.size(), 2u);
  EXPECT_EQ(turn.calls[1].extra_env.at("_VARDEKO_ORV_RESUME"), "o-2");
  EXPECT_EQ(turn.calls[1].abandoned_session_ids, std::vector<std::string>{"o-1"});
  EXPECT_EQ(result.session_id, "o-2");
}

TEST_F(DriverTest, OrvRefusesUnsafeContinuations) {
  // Started on another session than the one the turn resumed.
  ScriptedTurn other({continuation_run("o-9", {"x"})});
  EXPECT_EQ(other.run("hi", "o-1", {.harness = "orv"}),
            (AgentResult{.reply = std::string(orv_recovery::UNSAFE_REPLY), .session_id = "o-1", .ok = false,
                         .relayed = {"x"}, .prompt_sent = true}));
  // Not recoverable; the active session is new and not abandoned, so it is kept.
  ScriptedTurn unrecoverable({continuation_run("o-1", {}, {{"recoverable", false}, {"vardeko_orv_active_session_id", "o-3"}})});
  AgentResult kept = unrecoverable.run("hi", "o-1", {.harness = "orv"});
  EXPECT_EQ(kept.reply, orv_recovery::UNSAFE_REPLY);
  EXPECT_EQ(kept.session_id, "o-3");
  // A turn error that asks the person to act is answered with its own text.
  ScriptedTurn ask({continuation_run("o-9", {}, {{"nextAction", "ask_user"}, {"message", "Which folder should I use?"}})});
  EXPECT_EQ(ask.run("hi", "o-1", {.harness = "orv"}).reply, "Which folder should I use?");
  EXPECT_EQ(other.calls.size() + unrecoverable.calls.size() + ask.calls.size(), 3u) << "no relaunch";
}

TEST_F(DriverTest, OrvStopsAtTheDeadlineWithThePendingSession) {
  double now = 1000.0;
  ScriptedTurn turn({continuation_run("o-1", {"a"}, {{"activeSessionId", "o-2"}})}, &now);
  turn.on_launch = [&](std::size_t) { now += 590.0; };  // 10 seconds of 600 left
  AgentResult result = turn.run("hi", "o-1", {.harness = "orv", .max_timeout = 600});
  EXPECT_EQ(turn.calls.size(), 1u);
  EXPECT_EQ(result, (AgentResult{.reply = std::string(orv_recovery::DEADLINE_REPLY),
                                 .session_id = "o-2",
                                 .ok = false,
                                 .relayed = {"a"},
                                 .prompt_sent = true}));
}

TEST_F(DriverTest, OrvStopsWhenTheTurnWasCancelled) {
  turnctl::TurnControl control;
  ScriptedTurn turn({continuation_run("o-1", {"a"})});
  turn.on_launch = [&](std::size_t) { control.cancel(); };
  AgentResult result = turn.run("hi", "o-1", {.harness = "orv", .control = &control});
  EXPECT_EQ(turn.calls.size(), 1u);
  EXPECT_EQ(result, (AgentResult{.reply = "", .session_id = "o-1", .ok = false}));
}

TEST_F(DriverTest, OrvRecoveryOwnedByTheRuntimeIsOnlyReported) {
  ScriptedTurn turn({continuation_run("o-1", {"a"}, {{"vardeko_orv_recovery_advertised", true}})});
  AgentResult result = turn.run("hi", "o-1", {.harness = "orv"});
  EXPECT_EQ(turn.calls.size(), 1u);
  EXPECT_EQ(result.reply, orv_recovery::ADVERTISED_STOP_REPLY);
  EXPECT_EQ(result.session_id, "o-1");
  ScriptedTurn fresh({continuation_run("o-1", {}, {{"vardeko_orv_recovery_advertised", true}, {"sessionId", ""}})});
  EXPECT_EQ(fresh.run("hi", std::nullopt, {.harness = "orv"}).reply, "This thread will not resume.");
}

TEST_F(DriverTest, RouteChecksRefuseBeforeAnyLaunch) {
  access::AuthContext member;
  member.role = "member";
  access::AuthContext group;
  group.group_chat_id = -100;
  struct Case {
    RunOptions options;
    std::string reply;
  };
  const std::vector<Case> cases{
      {{.harness = "claude", .orv_route = "openai-api"}, W + "Explicit ORV routes require an authenticated local owner."},
      {{.harness = "orv", .orv_route = "openai-api"}, W + "Explicit ORV routes require an authenticated local owner."},
      {{.harness = "orv", .orv_route = "openai-api", .access_context = member},
       W + "ORV routes use this Mac owner's credentials. Only the owner can select or run them."},
      {{.harness = "orv", .orv_route = "openai-api", .access_context = group},
       W + "ORV routes use this Mac owner's credentials. Only the owner can select or run them."},
      {{.harness = "orv", .orv_route = "openai-api", .seat_ref = "seat-1", .access_context = access::AuthContext{}},
       W + "Explicit ORV routes cannot load local owner credentials on a remote seat."},
  };
  for (const Case& c : cases) {
    ScriptedTurn turn({});
    AgentResult result = turn.run("hi", "s-in", c.options);
    EXPECT_EQ(result, (AgentResult{.reply = c.reply, .session_id = "s-in", .ok = false}));
    EXPECT_TRUE(turn.calls.empty());
  }
  config::ScopedLoadContext governed(state_.context({{"VARDEKO_TARNIX_NODE", "node-7"}}));
  ScriptedTurn turn({});
  EXPECT_EQ(turn.run("hi", "s-in", {.harness = "orv", .orv_route = "openai-api", .access_context = access::AuthContext{}})
                .reply,
            W + "Explicit ORV routes cannot use owner credentials through the governed launcher. Credential delegation "
                "is not available.");
  EXPECT_TRUE(turn.calls.empty());
}

}  // namespace
}  // namespace vardeko::agent
