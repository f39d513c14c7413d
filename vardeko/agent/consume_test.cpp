#include "vardeko/agent/consume.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::agent {
namespace {
using J = nlohmann::ordered_json;

// A child's output on a simulated clock: each item becomes available at its
// time; a wait that finds nothing moves the clock by the whole wait.
struct Sim {
  double t = 0;
  std::deque<std::pair<double, LineItem>> items;
  std::vector<std::string> chat;
  int kills = 0;
  ProgressRelay relay{[this](const std::string& s) { chat.push_back(s); },
                      {.start = 0, .delay = 0, .interval = 0, .max_count = 1000, .clock = [this] { return t; }}};

  void at(double when, const J& event) { items.emplace_back(when, event.dump() + "\n"); }
  void raw(double when, std::string line) { items.emplace_back(when, std::move(line)); }
  void end(double when) { items.emplace_back(when, STREAM_END); }
  GetItem get() {
    return [this](double timeout) -> std::optional<LineItem> {
      if (t > 100000) throw std::runtime_error("the loop never ended");
      if (!items.empty() && items.front().first <= t + timeout) {
        t = std::max(t, items.front().first);
        LineItem item = items.front().second;
        items.pop_front();
        return item;
      }
      t += timeout;
      return std::nullopt;
    };
  }
  ConsumeOptions options() {
    ConsumeOptions o;
    o.start = 0;
    o.relay = &relay;
    o.clock = [this] { return t; };
    o.poll = 1.0;
    o.child_grace = 2.0;
    return o;
  }
  LoopResult run(const ConsumeOptions& o) {
    return _consume(get(), [this] { ++kills; }, o);
  }
};

J claude_tool_use(const std::string& id) {
  return {{"type", "assistant"},
          {"message", {{"content", J::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                              {"input", {{"command", "ls"}}}}})}}}};
}
J claude_tool_result(const std::string& id) {
  return {{"type", "user"},
          {"message", {{"content", J::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}})}}}};
}
J claude_text(const std::string& text) {
  return {{"type", "assistant"}, {"message", {{"content", J::array({{{"type", "text"}, {"text", text}}})}}}};
}
J claude_result(const std::string& reply) {
  return {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", reply}, {"session_id", "c1"}};
}

// --- the loop frame -------------------------------------------------------------------------

TEST(ConsumeLoop, AFinalResultEndsTheTurnWithItsStatistics) {
  Sim sim;
  sim.at(1, claude_tool_use("t1"));
  sim.at(2, claude_tool_result("t1"));
  sim.at(3.5, claude_result("done"));
  RunStats stats;
  auto o = sim.options();
  o.stats = &stats;
  LoopResult result = sim.run(o);
  ASSERT_TRUE(result.result_event);
  EXPECT_EQ((*result.result_event)["result"], "done");
  EXPECT_EQ(result.kind, std::nullopt);
  EXPECT_EQ(sim.kills, 0) << "an ordinary end does not stop the child";
  EXPECT_TRUE(stats.saw_tools);
  EXPECT_TRUE(stats.saw_stdout);
  EXPECT_TRUE(stats.effectful) << "a started tool counts as effectful";
  EXPECT_DOUBLE_EQ(stats.elapsed_s, 3) << "the end's time is the reading at the top of its pass";
}

TEST(ConsumeLoop, EveryLimitEndsTheTurnAndStopsTheChild) {
  testing_support::StateFolder state("consume-limits");
  struct Case {
    std::string name;
    std::function<void(Sim&, ConsumeOptions&)> setup;
    std::string kind;
    double at;
  };
  apierrors::StderrMonitor tripped(1);
  tripped.record("AI_APICallError: boom");
  apierrors::StderrMonitor quiet(3);
  apierrors::StderrMonitor noisy(3);
  noisy.record("starting up");
  bool cancel = false;
  const Case cases[] = {
      {"cancelled",
       [&](Sim&, ConsumeOptions& o) {
         o.cancelled = [&] { return cancel; };
         cancel = true;
       },
       "cancelled", 0},
      {"absolute", [](Sim&, ConsumeOptions& o) { o.max_timeout = 5; }, "absolute", 5},
      {"child gone", [](Sim& s, ConsumeOptions& o) { o.alive = [&s] { return s.t < 3; }; }, "child_exited", 5},
      {"grace zero",
       [](Sim& s, ConsumeOptions& o) {
         o.alive = [&s] { return s.t < 3; };
         o.child_grace = 0;
       },
       "child_exited", 3},
      {"tool stall",
       [](Sim& s, ConsumeOptions& o) {
         s.at(1, claude_tool_use("t1"));
         o.tool_idle_ceiling = 10;
       },
       "tool_stall", 11},
      {"provider error", [&](Sim&, ConsumeOptions& o) { o.monitor = &tripped; }, "provider_error", 0},
      {"stall",
       [&](Sim&, ConsumeOptions& o) {
         o.monitor = &quiet;
         o.stall_timeout = 4;
       },
       "stall", 4},
  };
  for (const auto& c : cases) {
    Sim sim;
    auto o = sim.options();
    c.setup(sim, o);
    LoopResult result = sim.run(o);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_EQ(sim.kills, 1) << c.name;
    EXPECT_DOUBLE_EQ(sim.t, c.at) << c.name;
  }

  // Limits that never fire.
  struct Never {
    std::string name;
    std::function<void(Sim&, ConsumeOptions&)> setup;
  };
  const Never nevers[] = {
      {"stall without monitor", [](Sim&, ConsumeOptions& o) { o.stall_timeout = 1; }},
      {"stall after a line",
       [&](Sim& s, ConsumeOptions& o) {
         o.monitor = &quiet;
         o.stall_timeout = 4;
         s.raw(1, "\n");
       }},
      {"stall after standard error",
       [&](Sim&, ConsumeOptions& o) {
         o.monitor = &noisy;
         o.stall_timeout = 4;
       }},
      {"tool ceiling at the maximum",
       [](Sim& s, ConsumeOptions& o) {
         s.at(1, claude_tool_use("t1"));
         o.tool_idle_ceiling = 10;
         o.max_timeout = 10;
       }},
      {"no pending tool", [](Sim&, ConsumeOptions& o) { o.tool_idle_ceiling = 3; }},
  };
  for (const auto& n : nevers) {
    Sim sim;
    auto o = sim.options();
    n.setup(sim, o);
    sim.end(9);
    LoopResult result = sim.run(o);
    EXPECT_EQ(result.kind, std::nullopt) << n.name;
    EXPECT_EQ(sim.kills, 0) << n.name;
  }
}

TEST(ConsumeLoop, AChildThatExitedMayStillFinishItsOutputWithinTheGrace) {
  Sim sim;
  auto o = sim.options();
  o.alive = [&] { return sim.t < 3; };
  sim.at(3.5, claude_text("late words."));
  sim.end(4.5);
  LoopResult result = sim.run(o);
  EXPECT_EQ(result.kind, std::nullopt);
  EXPECT_EQ(sim.kills, 0);
}

TEST(ConsumeLoop, TheSilenceNoticeComesOnceAndNeverStopsTheChild) {
  Sim sim;
  auto o = sim.options();
  o.silence_notice = 10;
  std::vector<long long> notices;
  o.on_silence = [&](long long quiet) {
    notices.push_back(quiet);
    throw std::runtime_error("chat down");
  };
  sim.at(2, claude_text("working."));
  sim.end(40);
  testing::internal::CaptureStderr();
  LoopResult result = sim.run(o);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(notices, std::vector<long long>{10});
  EXPECT_NE(log.find("[vardeko.agent] open turn silent for 10s; child still running (not killing)\n"),
            std::string::npos);
  EXPECT_NE(log.find("[vardeko.agent] silence notice emit failed: chat down\n"), std::string::npos);
  EXPECT_EQ(result.kind, std::nullopt);
  EXPECT_EQ(sim.kills, 0);

  struct Case {
    std::string name;
    std::function<void(Sim&, ConsumeOptions&)> setup;
  };
  const Case silent[] = {
      {"at the maximum", [](Sim&, ConsumeOptions& o) { o.max_timeout = 10; }},
      {"after a result", [](Sim& s, ConsumeOptions& o) {
         o.expected_orv_route = "anthropic-api";
         s.at(0.5, J{{"type", "session.started"}, {"sessionId", "s1"}, {"route", "anthropic-api"},
                     {"provider", "anthropic"}, {"auth", "api_key"}});
         s.at(1, J{{"type", "turn.completed"}, {"sessionId", "s1"}, {"reply", "r"}, {"finishReason", "end_turn"},
                   {"route", "anthropic-api"}, {"provider", "anthropic"}, {"auth", "api_key"}});
         s.end(4.9);
       }},
      {"child gone", [](Sim& s, ConsumeOptions& o) {
         o.alive = [] { return false; };
         o.child_grace = 100;
         s.end(30);
       }},
  };
  for (const auto& c : silent) {
    Sim quiet;
    auto qo = quiet.options();
    qo.silence_notice = 10;
    int count = 0;
    qo.on_silence = [&](long long) { ++count; };
    c.setup(quiet, qo);
    quiet.run(qo);
    EXPECT_EQ(count, 0) << c.name;
  }
}

TEST(ConsumeLoop, BlankAndUnreadableLinesAreOnlyActivityOutsideOrvTurns) {
  Sim sim;
  RunStats stats;
  auto o = sim.options();
  o.stats = &stats;
  sim.raw(1, "\n");
  sim.raw(2, "not json at all\n");
  sim.end(3);
  LoopResult result = sim.run(o);
  EXPECT_EQ(result.kind, std::nullopt);
  EXPECT_FALSE(result.result_event);
  EXPECT_TRUE(stats.saw_stdout);

  Sim orv;
  auto oo = orv.options();
  oo.expected_orv_route = "anthropic-api";
  orv.raw(1, "   \n");
  orv.raw(2, "garbage\n");
  EXPECT_EQ(orv.run(oo).kind, "orv_protocol");
  EXPECT_EQ(orv.kills, 1);
  EXPECT_DOUBLE_EQ(orv.t, 2);
}

J orv_event(J fields) {
  J event = std::move(fields);
  event["route"] = "anthropic-api";
  event["provider"] = "anthropic";
  event["auth"] = "api_key";
  return event;
}
J orv_started(const std::string& session) { return orv_event({{"type", "session.started"}, {"sessionId", session}}); }
J orv_delta(const std::string& session, const std::string& text) {
  return {{"type", "text_delta"}, {"sessionId", session}, {"text", text}};
}
J orv_completed(const std::string& session, const std::string& reply) {
  return orv_event({{"type", "turn.completed"}, {"sessionId", session}, {"reply", reply}, {"finishReason", "end_turn"}});
}

TEST(ConsumeLoop, AnOrvTurnEndsAtItsOutputOrFiveSecondsAfterItsTerminalEvent) {
  Sim lingering;
  auto o = lingering.options();
  o.expected_orv_route = "anthropic-api";
  lingering.at(1, orv_started("s1"));
  lingering.at(2, orv_delta("s1", "Hi."));
  lingering.at(3, orv_completed("s1", "Hi."));
  LoopResult result = lingering.run(o);
  EXPECT_EQ(result.kind, "orv_protocol");
  EXPECT_DOUBLE_EQ(lingering.t, 7) << "accepted in the pass that began at 2";
  ASSERT_TRUE(result.result_event) << "the terminal event's result is kept";
  EXPECT_EQ((*result.result_event)["vardeko_reply"], "Hi.");
  EXPECT_EQ((*result.result_event)["vardeko_completion_status"], "complete");

  Sim closing;
  auto co = closing.options();
  co.expected_orv_route = "anthropic-api";
  closing.at(1, orv_started("s1"));
  closing.at(3, orv_completed("s1", "Done."));
  closing.end(4);
  LoopResult closed = closing.run(co);
  EXPECT_EQ(closed.kind, std::nullopt);
  EXPECT_EQ((*closed.result_event)["vardeko_orv_started_session_id"], "s1");

  Sim stopped;
  auto so = stopped.options();
  so.expected_orv_route = "anthropic-api";
  so.cancelled = [&] { return stopped.t >= 3.5; };
  stopped.at(1, orv_started("s1"));
  stopped.at(3, orv_completed("s1", "Done."));
  LoopResult cancelled = stopped.run(so);
  EXPECT_EQ(cancelled.kind, "cancelled") << "a stop after the terminal event still comes first";
  EXPECT_DOUBLE_EQ(stopped.t, 4);
}

TEST(ConsumeLoop, TheAbsoluteLimitTakesAFinishedReplyFromTheStoreAtOnce) {
  Sim sim;
  auto o = sim.options();
  o.max_timeout = 6;
  o.store_poll = 100;  // no ordinary probe after the first
  int probes = 0;
  o.store_probe = [&]() -> std::shared_ptr<const J> {
    ++probes;
    if (sim.t < 5) return nullptr;
    return std::make_shared<const J>(J{{"type", "result"}, {"result", "from the store"}, {"vardeko_store", true}});
  };
  LoopResult result = sim.run(o);
  EXPECT_EQ(result.kind, "absolute");
  ASSERT_TRUE(result.result_event);
  EXPECT_EQ((*result.result_event)["result"], "from the store");
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(sim.kills, 1);
}

TEST(ConsumeLoop, AQuietTurnIsAnsweredFromTheSessionStoreOnceTheReplySettles) {
  Sim sim;
  auto o = sim.options();
  o.harness = "codex";
  J stored = {{"type", "turn.completed"}, {"thread_id", "t1"}, {"vardeko_reply", "stored reply"}, {"vardeko_store", true}};
  o.store_probe = [&]() -> std::shared_ptr<const J> { return sim.t >= 2 ? std::make_shared<const J>(stored) : nullptr; };
  sim.relay.note("pending note");
  testing::internal::CaptureStderr();
  LoopResult result = sim.run(o);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.kind, std::nullopt);
  ASSERT_TRUE(result.result_event);
  EXPECT_EQ(*result.result_event, stored);
  EXPECT_EQ(sim.kills, 0);
  EXPECT_DOUBLE_EQ(sim.t, 5) << "first seen by the probe of the pass at 1, adopted by that of the pass at 4";
  EXPECT_EQ(log, "[vardeko.agent] delivering reply from codex session store; stdout had no terminal event\n");
}

// Every way the loop ends, on the simulated clock: the kind, whether the
// child was stopped, the loop time of the end and whether a result came.
TEST(ConsumeLoop, EveryEndAsOneTable) {
  testing_support::StateFolder state("consume-ends");
  apierrors::StderrMonitor tripped(1);
  tripped.record("AI_APICallError: boom");
  apierrors::StderrMonitor quiet(3);
  J started = orv_started("s1");
  struct Case {
    std::string name;
    std::function<void(Sim&, ConsumeOptions&)> setup;
    std::optional<std::string> kind;
    bool stopped;
    double at;
    bool result;
  };
  const Case cases[] = {
      {"a stop from the chat",
       [](Sim& s, ConsumeOptions& o) { o.cancelled = [&s] { return s.t >= 3; }; }, "cancelled", true, 3, false},
      {"an orv terminal event and output left open",
       [&](Sim& s, ConsumeOptions& o) {
         o.expected_orv_route = "anthropic-api";
         s.at(1, started);
         s.at(2, orv_completed("s1", "Hi."));
       },
       // Accepted in the pass that began at 1 and waited for it.
       "orv_protocol", true, 6, true},
      {"an orv line that is no event",
       [&](Sim& s, ConsumeOptions& o) {
         o.expected_orv_route = "anthropic-api";
         s.at(1, started);
         s.raw(2, "not an event\n");
       },
       "orv_protocol", true, 2, false},
      {"the absolute limit", [](Sim&, ConsumeOptions& o) { o.max_timeout = 5; }, "absolute", true, 5, false},
      {"the child gone for the grace",
       [](Sim& s, ConsumeOptions& o) { o.alive = [&s] { return s.t < 3; }; }, "child_exited", true, 5, false},
      {"a tool pending in silence",
       [](Sim& s, ConsumeOptions& o) {
         s.at(1, claude_tool_use("t1"));
         o.tool_idle_ceiling = 10;
       },
       "tool_stall", true, 11, false},
      {"provider errors on standard error", [&](Sim&, ConsumeOptions& o) { o.monitor = &tripped; }, "provider_error",
       true, 0, false},
      {"nothing at all from the child",
       [&](Sim&, ConsumeOptions& o) {
         o.monitor = &quiet;
         o.stall_timeout = 4;
       },
       "stall", true, 4, false},
      {"a resumed codex turn on another thread",
       [](Sim& s, ConsumeOptions& o) {
         o.expected_session_id = "T1";
         s.at(2, J{{"type", "thread.started"}, {"thread_id", "T2"}});
       },
       "history_identity", true, 2, false},
      {"the done check at a tool round",
       [](Sim& s, ConsumeOptions& o) {
         o.on_tool_round = [](const std::vector<ToolRelayCall>&) { return std::string("stop"); };
         s.at(3, claude_tool_use("t1"));
       },
       "qim_done", true, 3, false},
      {"the end of the output", [](Sim& s, ConsumeOptions&) { s.end(6); }, std::nullopt, false, 6, false},
      {"a final result", [](Sim& s, ConsumeOptions&) { s.at(4, claude_result("done")); }, std::nullopt, false, 4,
       true},
      {"a settled reply of the session store",
       [](Sim&, ConsumeOptions& o) {
         o.store_probe = [] {
           return std::make_shared<const J>(J{{"type", "result"}, {"result", "stored"}, {"session_id", "c1"}});
         };
       },
       // First seen by the probe after the pass at 0, adopted by the one after
       // the pass at 3, whose wait ended at 4.
       std::nullopt, false, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    auto o = sim.options();
    c.setup(sim, o);
    testing::internal::CaptureStderr();
    LoopResult result = sim.run(o);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(sim.kills, c.stopped ? 1 : 0);
    EXPECT_DOUBLE_EQ(sim.t, c.at);
    EXPECT_EQ(static_cast<bool>(result.result_event), c.result);
  }
}

// Limits due in the same pass: the order of the checks decides.
TEST(ConsumeLoop, LimitsDueTogetherEndInTheOrderOfTheChecks) {
  testing_support::StateFolder state("consume-ties");
  struct Case {
    std::string name;
    std::function<void(Sim&, ConsumeOptions&)> setup;
    std::string kind;
  };
  apierrors::StderrMonitor tripped(1);
  tripped.record("AI_APICallError: boom");
  const Case cases[] = {
      {"a stop beats the orv exit grace",
       [](Sim& s, ConsumeOptions& o) {
         o.expected_orv_route = "anthropic-api";
         s.at(1, orv_started("s1"));
         s.at(6, orv_completed("s1", "Hi."));  // accepted by the pass at 5
         o.cancelled = [&s] { return s.t >= 10; };
       },
       "cancelled"},
      {"the orv exit grace beats the absolute limit",
       [](Sim& s, ConsumeOptions& o) {
         o.expected_orv_route = "anthropic-api";
         s.at(1, orv_started("s1"));
         s.at(6, orv_completed("s1", "Hi."));
         o.max_timeout = 10;
       },
       "orv_protocol"},
      {"the absolute limit beats the child-exit grace",
       [](Sim& s, ConsumeOptions& o) {
         o.max_timeout = 10;
         o.alive = [&s] { return s.t < 8; };
       },
       "absolute"},
      {"the child-exit grace beats the tool-idle ceiling",
       [](Sim& s, ConsumeOptions& o) {
         s.at(1, claude_tool_use("t1"));
         o.tool_idle_ceiling = 9;
         o.alive = [&s] { return s.t < 8; };
       },
       "child_exited"},
      {"the provider-error trip beats the stall", [&](Sim&, ConsumeOptions& o) {
         o.monitor = &tripped;
         o.stall_timeout = 0;
       },
       "provider_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    auto o = sim.options();
    c.setup(sim, o);
    EXPECT_EQ(sim.run(o).kind, c.kind);
    EXPECT_EQ(sim.kills, 1);
  }
}

// --- the session-store fallback and finish, piece by piece -----------------------------------------

TEST(ConsumeFinish, SettlingNeedsTheSameReplyForTheSettleTime) {
  Sim sim;
  auto o = sim.options();
  J found = {{"type", "result"}, {"result", " answer "}, {"session_id", "s1"}};
  int probes = 0;
  o.store_probe = [&]() -> std::shared_ptr<const J> {
    ++probes;
    return std::make_shared<const J>(found);
  };
  ConsumeRun run(sim.get(), [] {}, o);
  EXPECT_EQ(run._settle_store(10), nullptr) << "the first probe starts the settling";
  EXPECT_EQ(probes, 1) << "the first call probes at once";
  EXPECT_EQ(run._settle_store(10.5), nullptr);
  EXPECT_EQ(probes, 1) << "within store_poll: no probe";
  EXPECT_EQ(run._settle_store(12), nullptr) << "2 < 3";
  EXPECT_NE(run._settle_store(13), nullptr) << "3 >= 3";

  ConsumeRun restart(sim.get(), [] {}, o);
  restart._settle_store(10);
  found["result"] = "other answer";
  EXPECT_EQ(restart._settle_store(12), nullptr);
  EXPECT_EQ(restart._settle_store(14), nullptr);
  EXPECT_NE(restart._settle_store(15), nullptr) << "the settling restarted at 12";

  ConsumeRun holding(sim.get(), [] {}, o);
  holding.result_event = std::make_shared<J>(J{{"type", "result"}});
  int before = probes;
  EXPECT_EQ(holding._settle_store(100), nullptr);
  EXPECT_EQ(probes, before) << "no probe while a result is held";
}

TEST(ConsumeFinish, AFailingProbeIsLoggedAndForgetsTheSettlingReply) {
  Sim sim;
  auto o = sim.options();
  bool fail = false;
  o.store_probe = [&]() -> std::shared_ptr<const J> {
    if (fail) throw std::runtime_error("disk gone");
    return std::make_shared<const J>(J{{"type", "end"}, {"sessionId", "g1"}, {"vardeko_reply", "x"}});
  };
  ConsumeRun run(sim.get(), [] {}, o);
  run._settle_store(1);
  fail = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run._settle_store(2), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] session store probe failed: disk gone\n");
  EXPECT_EQ(run.store_key, std::nullopt);
  fail = false;
  EXPECT_EQ(run._settle_store(3), nullptr);
  EXPECT_EQ(run._settle_store(5.5), nullptr);
  EXPECT_NE(run._settle_store(6.5), nullptr);
}

TEST(ConsumeFinish, StoreReplyTexts) {
  EXPECT_EQ(ConsumeRun::_store_reply_text({{"type", "result"}, {"result", "  word  "}}), "word");
  EXPECT_EQ(ConsumeRun::_store_reply_text({{"type", "result"}}), "");
  EXPECT_EQ(ConsumeRun::_store_reply_text({{"type", "result"}, {"vardeko_reply", "not here"}}), "");
  EXPECT_EQ(ConsumeRun::_store_reply_text({{"type", "turn.completed"}, {"vardeko_reply", "text"}}), "text");
  EXPECT_EQ(ConsumeRun::_store_reply_text({{"type", "end"}, {"vardeko_reply", 5}}), "");
  Sim sim;
  auto o = sim.options();
  o.store_probe = [] { return std::make_shared<const J>(J{{"type", "result"}}); };
  ConsumeRun run(sim.get(), [] {}, o);
  EXPECT_EQ(run._read_store(), nullptr) << "a store event without reply text is no answer";
}

TEST(ConsumeFinish, NotingTheStoreSession) {
  Sim sim;
  auto o = sim.options();
  std::vector<std::string> noted;
  bool fail = false;
  o.store_note = [&](const std::string& id) {
    noted.push_back(id);
    if (fail) throw std::runtime_error("watch broke");
  };
  ConsumeRun run(sim.get(), [] {}, o);
  run._note_store_session({{"session_id", "  "}, {"sessionId", "abc"}});
  run._note_store_session({{"session_id", 5}, {"thread_id", "  t1  "}});
  run._note_store_session({{"type", "x"}});
  fail = true;
  testing::internal::CaptureStderr();
  run._note_store_session({{"session_id", "first"}, {"sessionId", "second"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] session store note failed: watch broke\n");
  EXPECT_EQ(noted, (std::vector<std::string>{"abc", "t1", "first"}));
}

TEST(ConsumeFinish, PivotOnlyResultsAndStatistics) {
  Sim sim;
  auto make = [&](bool route) {
    auto o = sim.options();
    if (route) o.expected_orv_route = "anthropic-api";
    return o;
  };
  {
    ConsumeRun run(sim.get(), [] {}, make(false));
    run.orv_started_id = "A";
    run.orv_active_id = "B";
    LoopResult result = run.finish("absolute", 1);
    EXPECT_EQ(result.kind, "absolute");
    ASSERT_TRUE(result.result_event);
    EXPECT_EQ(*result.result_event, J::parse(R"({"vardeko_orv_pivot_only":true,"vardeko_orv_active_session_id":"B",
        "activeSessionId":"B","vardeko_orv_started_session_id":"A","sessionId":"A"})"));
  }
  {
    ConsumeRun run(sim.get(), [] {}, make(true));
    run.orv_started_id = "A";
    run.orv_active_id = "B";
    EXPECT_FALSE(run.finish("orv_protocol", 1).result_event) << "a protocol break of a route-mode turn keeps nothing";
    ConsumeRun free(sim.get(), [] {}, make(false));
    free.orv_started_id = "A";
    free.orv_active_id = "B";
    EXPECT_TRUE(free.finish("orv_protocol", 1).result_event);
  }
  {
    ConsumeRun run(sim.get(), [] {}, make(false));
    run.orv_active_id = "B";
    EXPECT_EQ(run.finish(std::nullopt, 1).result_event->size(), 3u) << "no started session: three keys";
    ConsumeRun same(sim.get(), [] {}, make(false));
    same.orv_started_id = same.orv_active_id = "A";
    EXPECT_FALSE(same.finish(std::nullopt, 1).result_event);
    ConsumeRun kept(sim.get(), [] {}, make(false));
    kept.orv_active_id = "B";
    kept.result_event = std::make_shared<J>(J{{"type", "result"}});
    EXPECT_EQ(*kept.finish(std::nullopt, 1).result_event, (J{{"type", "result"}}));
  }
  {
    RunStats stats;
    auto o = sim.options();
    o.start = 100;
    o.stats = &stats;
    ConsumeRun run(sim.get(), [] {}, o);
    run.saw_tools = true;
    run.finish(std::nullopt, 112.3456);
    EXPECT_TRUE(stats.effectful);
    EXPECT_DOUBLE_EQ(stats.elapsed_s, 12.3456);
    ConsumeRun early(sim.get(), [] {}, o);
    early.finish(std::nullopt, 50);
    EXPECT_EQ(stats.elapsed_s, 0.0);
    EXPECT_FALSE(stats.effectful);
  }
  {
    // The relay proof goes only on an orv result.
    ConsumeRun run(sim.get(), [] {}, sim.options());
    run.orv_final.observe(orv_delta("s", "Hi."));
    run.orv_final.rendered({Span{run.orv_final.generation, 0, 3}}, std::string("Hi."), {.emitted = true});
    J completed = run.orv_final.finish({{"type", "turn.completed"}, {"finishReason", "end_turn"}});
    run.result_event = std::make_shared<J>(completed);
    EXPECT_TRUE(run.finish(std::nullopt, 1).result_event->contains("vardeko_orv_relay_proof"));
    ConsumeRun claude(sim.get(), [] {}, sim.options());
    claude.orv_final.observe(orv_delta("s", "Hi."));
    claude.orv_final.rendered({Span{claude.orv_final.generation, 0, 3}}, std::string("Hi."), {.emitted = true});
    completed["vardeko_harness"] = "claude";
    claude.result_event = std::make_shared<J>(completed);
    EXPECT_FALSE(claude.finish(std::nullopt, 1).result_event->contains("vardeko_orv_relay_proof"));
  }
}

// --- narration and step units ----------------------------------------------------------------------

// A run with a full relay that records what it was given, and a record
// count that rises with each text.
struct Narration {
  Sim sim;
  std::vector<std::string> relayed;
  std::vector<std::string> steps;
  bool deliver = true;
  steps::StepRelay step{[this](const std::string& line) { steps.push_back(line); },
                        {.start = 0, .first_delay = 0, .gap = 0, .max_count = 100, .maxlen = 140}};
  std::unique_ptr<ConsumeRun> run;
  explicit Narration(bool with_steps = false, bool with_full = true) {
    auto o = sim.options();
    if (with_full) {
      o.full_relay = [this](const std::string& text) {
        if (deliver) relayed.push_back(text);
      };
      o.relay_record_count = [this] { return static_cast<long long>(relayed.size()); };
    }
    if (with_steps) o.step_relay = &step;
    run = std::make_unique<ConsumeRun>(sim.get(), [] {}, o);
  }
};

TEST(ConsumeNarration, ShortUnfinishedPiecesWaitForTheNext) {
  Narration n;
  n.run->relay_narration("Let me look at");
  EXPECT_TRUE(n.relayed.empty());
  EXPECT_EQ(n.run->held_narration, "Let me look at");
  n.run->relay_narration("the parser first");
  EXPECT_EQ(n.relayed, std::vector<std::string>{"Let me look at\n\nthe parser first"})
      << "the joined text has a blank line, so it is never held again";
  n.run->relay_narration("A finished sentence.");
  n.run->relay_narration(std::string(80, 'x'));
  n.run->relay_narration("Two\n\nparagraphs");
  EXPECT_EQ(n.relayed.size(), 4u);
  n.run->relay_narration("short again", true);
  EXPECT_EQ(n.relayed.back(), "short again") << "a final piece is never held";
  n.run->relay_narration("   ");
  EXPECT_EQ(n.relayed.size(), 5u);
  EXPECT_TRUE(n.run->held_narration.empty());
  n.run->relay_narration("token sk-ant-abcdefghijklmnop1234 here.");
  EXPECT_EQ(n.relayed.back(), _redact_secrets("token sk-ant-abcdefghijklmnop1234 here."));
  EXPECT_EQ(n.relayed.back().find("sk-ant-abcdefghijklmnop1234"), std::string::npos);
}

TEST(ConsumeNarration, UnitsAreHeldUntilAToolCallOrTheEnd) {
  Narration n;
  n.run->hold_unit("A");
  n.run->hold_unit(" A ");
  n.run->hold_unit("  ");
  n.run->hold_unit("B");
  n.run->hold_unit("A");
  EXPECT_EQ(n.run->unit_held, (std::vector<std::string>{"A", "B", "A"}));
  n.run->flush_units();
  EXPECT_EQ(n.relayed, std::vector<std::string>{"A\n\nB\n\nA"});
  EXPECT_TRUE(n.run->unit_held.empty());
  n.run->flush_units(true);
  EXPECT_EQ(n.relayed.size(), 1u) << "a final flush with nothing held relays nothing";
  n.run->hold_unit("unfinished bit");
  n.run->flush_units(true);
  EXPECT_EQ(n.relayed.back(), "unfinished bit");

  Narration none(false, false);
  none.run->relay_narration("held back");
  EXPECT_EQ(none.run->held_narration, "held back") << "holding works without a full relay";
  none.run->relay_narration("", true);
  EXPECT_TRUE(none.run->held_narration.empty());
  EXPECT_EQ(none.run->orv_final.relay_count, 0);
}

TEST(ConsumeNarration, StepLinesComeFromTheNarrationBeforeAToolCall) {
  Narration n(true);
  J text_and_tool = {{"type", "assistant"},
                     {"message", {{"content", J::array({{{"type", "text"}, {"text", "Checking the build now."}},
                                                        {{"type", "tool_use"}, {"id", "t"}, {"name", "Bash"},
                                                         {"input", {{"command", "make"}}}}})}}}};
  n.run->offer_step(text_and_tool, 5);
  EXPECT_EQ(n.steps, std::vector<std::string>{"\u25B8 Checking the build now."});
  EXPECT_TRUE(n.run->step_candidate.empty());
  n.run->offer_step(claude_tool_use("t2"), 6);
  EXPECT_EQ(n.steps.size(), 1u) << "no new narration, no step line";

  Narration off(false);
  off.run->note_step("x");
  EXPECT_TRUE(off.run->step_candidate.empty());
}

TEST(ConsumeNarration, AnEventWithTextAndAToolCallFlushesItsOwnTextLast) {
  Narration n(true);
  n.run->hold_unit("earlier unit");
  J text_and_tool = {{"type", "assistant"},
                     {"message", {{"content", J::array({{{"type", "text"}, {"text", "Now I build it."}},
                                                        {{"type", "tool_use"}, {"id", "t"}, {"name", "Bash"},
                                                         {"input", {{"command", "make"}}}}})}}}};
  EXPECT_FALSE(n.run->handle_event(text_and_tool, 7));
  EXPECT_EQ(n.relayed, std::vector<std::string>{"earlier unit\n\nNow I build it."});
  EXPECT_EQ(n.steps, std::vector<std::string>{"\u25B8 Now I build it."});
}

TEST(ConsumeNarration, OrvSpansOfHeldNarrationAreJoined) {
  Narration n;
  n.run->orv_final.observe(orv_delta("s", "Checking files"));
  long long g = n.run->orv_final.generation;
  n.run->relay_narration("Checking files", false, Span{g, 0, 14});
  EXPECT_EQ(n.run->held_orv_spans, (std::vector<Span>{Span{g, 0, 14}}));
  n.run->orv_final.observe(orv_delta("s", " now."));
  n.run->relay_narration("now.", false, Span{g, 14, 19});
  EXPECT_EQ(n.relayed, std::vector<std::string>{"Checking files\n\nnow."});
  EXPECT_EQ(n.run->orv_final.covered_to, 19);
  EXPECT_FALSE(n.run->orv_final.relay_disabled);

  Narration empty;
  empty.run->relay_narration("", false, Span{0, 0, 3});
  EXPECT_EQ(empty.run->orv_final.covered_to, 0) << "an empty text passes its span nowhere";

  Narration none;
  none.deliver = false;
  none.run->orv_final.observe(orv_delta("s", "Words."));
  none.run->relay_narration("Words.", false, Span{none.run->orv_final.generation, 0, 6});
  EXPECT_EQ(none.run->orv_final.relay_count, 0) << "not delivered: emitted false, nothing digested";
  EXPECT_FALSE(none.run->orv_final.relay_disabled);
}

// --- grok and orv folding --------------------------------------------------------------------------

TEST(ConsumeFolding, GrokTextAndThoughts) {
  Narration n;
  std::vector<std::string> aux;
  EXPECT_EQ(n.run->flush_grok_text(), std::nullopt);
  n.run->grok_text_accum = "   ";
  EXPECT_EQ(n.run->flush_grok_text(), std::nullopt);
  EXPECT_TRUE(n.run->grok_text_accum.empty());
  EXPECT_TRUE(n.run->grok_reply_parts.empty());

  n.run->handle_event({{"type", "text"}, {"data", "Part one"}}, 1);
  n.run->handle_event({{"type", "thought"}, {"data", "hmm"}}, 2);
  n.run->handle_event({{"type", "text"}, {"data", " and two."}}, 3);
  EXPECT_EQ(n.run->grok_text_accum, "Part one and two.");
  n.run->handle_event({{"type", "usage"}, {"stopReason", "end_turn"}}, 4);
  EXPECT_EQ(n.run->grok_reply_parts, std::vector<std::string>{"Part one and two."});
  EXPECT_EQ(n.run->grok_answer_indexes, std::vector<long long>{0});
  n.run->handle_event({{"type", "usage"}, {"stopReason", "end_turn"}}, 5);
  EXPECT_EQ(n.run->grok_answer_indexes.size(), 1u) << "nothing pending, nothing recorded";

  // An OpenCode text event is not grok text.
  n.run->handle_event({{"type", "text"}, {"data", "x"}, {"part", {{"text", "opencode"}}}}, 6);
  EXPECT_TRUE(n.run->grok_text_accum.empty());
}

TEST(ConsumeFolding, ReasoningGoesToTheAuxiliaryRelayOrElseTheReasoningRelay) {
  testing_support::StateFolder state("consume-reasoning");
  Sim sim;
  std::vector<std::string> aux, thought;
  ProgressRelay think([&](const std::string& t) { thought.push_back(t); },
                      {.start = 0, .delay = 0, .interval = 0, .max_count = 10, .prefix = "T "});
  auto o = sim.options();
  o.think_relay = &think;
  {
    ConsumeRun run(sim.get(), [] {}, o);
    run.orv_think_accum = "  thinking about /Users/ana/secret.txt  ";
    run.flush_orv_thought();
    EXPECT_EQ(think.pending(), "thinking about ~/secret.txt");
    EXPECT_TRUE(run.orv_think_accum.empty());
  }
  o.aux_relay = [&](const std::string& line) { aux.push_back(line); };
  {
    ConsumeRun run(sim.get(), [] {}, o);
    run.grok_think_accum = "weighing options";
    run.flush_grok_thought();
    EXPECT_EQ(aux, std::vector<std::string>{"\U0001F9E0 weighing options"});
    run.grok_think_accum = " \n ";
    run.flush_grok_thought();
    EXPECT_EQ(aux.size(), 1u);
  }
  ConsumeRun bare(sim.get(), [] {}, sim.options());
  bare.orv_think_accum = "dropped";
  bare.flush_orv_thought();
  EXPECT_TRUE(bare.orv_think_accum.empty());
}

TEST(ConsumeFolding, OrvWhitespaceWhileNarrationIsHeldExtendsTheHeldSpans) {
  Narration n;
  long long g = n.run->orv_final.generation;
  n.run->held_narration = "held text";
  n.run->held_orv_spans = {Span{g, 0, 10}};
  n.run->orv_text_accum = "  ";
  n.run->orv_buffer_span = Span{g, 10, 12};
  n.run->flush_orv_text();
  EXPECT_EQ(n.run->held_orv_spans, (std::vector<Span>{Span{g, 0, 12}}));
  EXPECT_EQ(n.run->orv_buffer_span, std::nullopt);

  n.run->held_orv_spans = {Span{g, 0, 10}};
  n.run->orv_text_accum = " ";
  n.run->orv_buffer_span = Span{g, 11, 12};
  n.run->flush_orv_text();
  EXPECT_EQ(n.run->held_orv_spans, (std::vector<Span>{Span{g, 0, 10}, Span{g, 11, 12}}));

  n.run->held_orv_spans = {Span{g - 1, 0, 4}, Span{g, 0, 10}};
  n.run->orv_text_accum = " ";
  n.run->orv_buffer_span = Span{g - 1, 10, 12};
  n.run->flush_orv_text();
  EXPECT_EQ(n.run->held_orv_spans, (std::vector<Span>{Span{g, 0, 10}})) << "older spans go; the span is not added";
}

TEST(ConsumeFolding, OrvWhitespaceWithoutHeldNarrationIsCoveredText) {
  Narration n;
  n.run->orv_final.observe(orv_delta("s", "  "));
  n.run->orv_text_accum = "  ";
  n.run->orv_buffer_span = Span{n.run->orv_final.generation, 0, 2};
  n.run->flush_orv_text();
  EXPECT_EQ(n.run->orv_final.covered_to, 2);
  EXPECT_EQ(n.run->orv_final.relay_count, 0);
  n.run->flush_orv_text();  // nothing accumulated: an absent span, ignored
  EXPECT_EQ(n.run->orv_final.covered_to, 2);
  EXPECT_FALSE(n.run->orv_final.relay_disabled);
}

TEST(ConsumeFolding, OrvTextDeltasFoldIntoOneRelayedUnitWithItsSpan) {
  Narration n;
  n.run->handle_event({{"type", "session.started"}, {"sessionId", "s"}}, 0);
  for (const char* piece : {"The fix ", "is ready."}) {
    J delta = orv_delta("s", piece);
    n.run->handle_event(delta, 1);
  }
  ASSERT_TRUE(n.run->orv_buffer_span);
  EXPECT_EQ(*n.run->orv_buffer_span, (Span{n.run->orv_final.generation, 0, 17}));
  n.run->flush_orv_text();
  EXPECT_EQ(n.relayed, std::vector<std::string>{"The fix is ready."});
  EXPECT_EQ(n.run->orv_final.covered_to, 17);
  EXPECT_EQ(n.run->orv_final.relay_count, 1);

  // A span of an older generation is still passed on, composable.
  Narration old;
  old.run->orv_text_accum = "Old words.";
  old.run->orv_buffer_span = Span{old.run->orv_final.generation - 1, 0, 10};
  old.run->flush_orv_text();
  EXPECT_EQ(old.relayed, std::vector<std::string>{"Old words."});
  EXPECT_FALSE(old.run->orv_final.relay_disabled);
}

TEST(ConsumeFolding, OrvActiveElsewhere) {
  Sim sim;
  auto o = sim.options();
  ConsumeRun none(sim.get(), [] {}, o);
  EXPECT_FALSE(none._orv_active_elsewhere("s"));
  o.orv_session_elsewhere = [](const std::string& id) { return id == "taken"; };
  ConsumeRun answer(sim.get(), [] {}, o);
  EXPECT_TRUE(answer._orv_active_elsewhere("taken"));
  EXPECT_FALSE(answer._orv_active_elsewhere("free"));
  o.orv_session_elsewhere = [](const std::string&) -> bool { throw OSError("unreadable", 13); };
  ConsumeRun os(sim.get(), [] {}, o);
  EXPECT_TRUE(os._orv_active_elsewhere("s"));
  o.orv_session_elsewhere = [](const std::string&) -> bool { throw std::logic_error("bug"); };
  ConsumeRun other(sim.get(), [] {}, o);
  EXPECT_THROW(other._orv_active_elsewhere("s"), std::logic_error);
}

}  // namespace
}  // namespace vardeko::agent
