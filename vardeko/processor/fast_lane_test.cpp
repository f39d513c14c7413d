// The fast lane: mode gating, the verdicts it passes on, the argument ladder
// of a substitute triage, the launch guard, and the watchdog's instant
// acknowledgement on a real worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/threads.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/turns_ack.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::FlakyPort;
using processor_testing::OpenLane;
using testing_support::StateFolder;

const std::string ON_IT = "\xE2\x9A\xA1 On it.";

struct FastLane : ::testing::Test {
  StateFolder folder{"fast-lane"};
  std::shared_ptr<FlakyPort> port = std::make_shared<FlakyPort>("telegram", ChannelCapabilities{});
  std::vector<std::string> log;
  std::mutex log_lock;

  FastLane() {
    std::filesystem::create_directories(folder.state);
    std::ofstream(folder / "access.json") << processor_testing::OWNER_42;
  }

  std::unique_ptr<OpenLane<MessageProcessor>> make(std::any triage, double ack_after = 5.0) {
    auto processor = std::make_unique<OpenLane<MessageProcessor>>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<processor_testing::OwnerPolicy>(),
        .ack_triage = std::move(triage),
        .log =
            [this](const std::string& line) {
              std::lock_guard guard(log_lock);
              log.push_back(line);
            },
        .default_node = "home"});
    processor->_instant_ack_after = ack_after;
    return processor;
  }
  AuthContext ctx(MessageProcessor& processor, const std::string& mode = "on") {
    auto c = *processor._authorize_message(processor_testing::private_message());
    state::write_ack_mode(mode, &*c.principal);
    return c;
  }
};

TEST_F(FastLane, ModeOtherThanOnHandsOffAtOnceWithoutAThread) {
  std::atomic<int> calls{0};
  ack::SubstituteTriage triage = [&](const ack::TriageCall&) {
    ++calls;
    return ack::TriageResult{.action = "answer", .text = "hi"};
  };
  auto processor = make(triage, 0.0);
  auto c = ctx(*processor, "off");
  auto [verdict, acked] = processor->_fast_lane_with_watchdog("hello", c);
  EXPECT_EQ(verdict, ack::HANDOFF_SILENT());
  EXPECT_FALSE(acked);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(FastLane, VerdictTable) {
  struct Case {
    std::string name;
    std::function<ack::TriageResult()> answer;
    ack::TriageResult verdict;
    std::vector<std::string> log;
  };
  std::vector<Case> cases = {
      {"answer", [] { return ack::TriageResult{.action = "answer", .text = "It is noon."}; },
       ack::TriageResult{.action = "answer", .text = "It is noon."}, {}},
      {"handoff with ack", [] { return ack::TriageResult{.action = "handoff", .text = "Looking."}; },
       ack::TriageResult{.action = "handoff", .text = "Looking."}, {}},
      {"failure", []() -> ack::TriageResult { throw std::runtime_error("model down"); }, ack::HANDOFF_SILENT(),
       {"default fast-lane triage failed: model down"}},
  };
  for (const auto& c : cases) {
    log.clear();
    ack::SubstituteTriage triage = [&](const ack::TriageCall&) { return c.answer(); };
    auto processor = make(triage);
    auto context = ctx(*processor);
    auto [verdict, acked] = processor->_fast_lane_with_watchdog("what time is it", context);
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_FALSE(acked) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(FastLane, SlowTriageGetsOneInstantAckAndItsVerdict) {
  platform::Event release;
  std::string thread_name;
  ack::SubstituteTriage triage = [&](const ack::TriageCall&) {
    thread_name = platform::threads::current_thread_name();
    release.wait(30.0);
    return ack::TriageResult{.action = "handoff", .text = "On the way."};
  };
  auto processor = make(triage, 0.05);
  auto c = ctx(*processor);
  std::thread releaser([&] {
    // Let the watchdog's wait pass several times over before the triage ends.
    for (int i = 0; i < 400 && port->attempts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set();
  });
  auto [verdict, acked] = processor->_fast_lane_with_watchdog("hello", c);
  releaser.join();
  EXPECT_EQ(verdict, (ack::TriageResult{.action = "handoff", .text = "On the way."}));
  EXPECT_TRUE(acked);
  EXPECT_EQ(port->texts(), std::vector<std::string>{ON_IT});
  EXPECT_EQ(thread_name, "vardeko-ack-triage");
}

TEST_F(FastLane, FailedInstantAckIsLoggedAndTheVerdictStillComes) {
  platform::Event release;
  ack::SubstituteTriage triage = [&](const ack::TriageCall&) {
    release.wait(30.0);
    return ack::TriageResult{.action = "answer", .text = "Done."};
  };
  auto processor = make(triage, 0.0);
  auto c = ctx(*processor);
  port->fail_sends = true;
  std::thread releaser([&] {
    for (int i = 0; i < 400 && port->attempts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release.set();
  });
  auto [verdict, acked] = processor->_fast_lane_with_watchdog("hello", c);
  releaser.join();
  EXPECT_EQ(verdict, (ack::TriageResult{.action = "answer", .text = "Done."}));
  EXPECT_FALSE(acked);
  EXPECT_EQ(log, std::vector<std::string>{"default instant-ack send failed: chat unreachable"});
}

TEST_F(FastLane, SubstituteLadderAndArguments) {
  std::vector<std::string> rungs;
  ack::TriageCall seen;
  // Takes only the text and the conversation.
  ack::SubstituteTriage narrow = [&](const ack::TriageCall& call) {
    rungs.push_back(call.system ? "nine" : call.briefing ? "seven" : call.context ? "context" : "text");
    if (call.briefing || !call.context) throw ack::ArgumentTypeError("unexpected keyword argument");
    seen = call;
    return ack::TriageResult{.action = "answer", .text = "ok"};
  };
  auto processor = make(narrow);
  auto c = ctx(*processor);
  auto verdict = processor->_fast_lane("hi", c, {.context = "owner: earlier"});
  EXPECT_EQ(verdict.text, std::optional<std::string>("ok"));
  EXPECT_EQ(rungs, (std::vector<std::string>{"nine", "seven", "context"}));
  EXPECT_EQ(seen.text, "hi");
  EXPECT_EQ(seen.context, std::optional<std::string>("owner: earlier"));

  rungs.clear();
  ack::SubstituteTriage text_only = [&](const ack::TriageCall& call) {
    rungs.push_back(call.context ? "more" : "text");
    if (call.context) throw ack::ArgumentTypeError("too many arguments");
    return ack::TriageResult{.action = "handoff"};
  };
  processor = make(text_only);
  EXPECT_EQ(processor->_fast_lane("hi", c), (ack::TriageResult{.action = "handoff"}));
  EXPECT_EQ(rungs, (std::vector<std::string>{"more", "more", "more", "text"}));

  ack::TriageCall full;
  ack::SubstituteTriage all = [&](const ack::TriageCall& call) {
    full = call;
    return ack::HANDOFF_SILENT();
  };
  processor = make(all);
  processor->_fast_lane("hi", c, {.facts = std::nullopt, .last_cheap = true, .last_owner = "before"});
  ASSERT_TRUE(full.facts && full.system && full.judge_system && full.briefing);
  EXPECT_TRUE(full.facts->empty());
  EXPECT_EQ(full.last_cheap, std::optional<bool>(true));
  EXPECT_EQ(full.last_owner, std::optional<std::string>("before"));
  EXPECT_EQ(*full.briefing, ack::build_briefing(std::nullopt, {.last_cheap = true}));
  EXPECT_FALSE(full.system->empty());
  EXPECT_FALSE(full.judge_system->empty());
}

TEST_F(FastLane, RefusedLaunchGuardKeepsTheSubstituteUncalled) {
  std::atomic<int> calls{0};
  ack::SubstituteTriage triage = [&](const ack::TriageCall&) {
    ++calls;
    return ack::TriageResult{.action = "answer", .text = "x"};
  };
  auto processor = make(triage);
  auto c = ctx(*processor);
  // The chat's access is gone: the watchdog's launch guard refuses.
  std::ofstream(folder / "access.json") << R"({"users": {}})";
  auto [verdict, acked] = processor->_fast_lane_with_watchdog("hello", c);
  EXPECT_EQ(verdict, ack::HANDOFF_SILENT());
  EXPECT_FALSE(acked);
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("default fast-lane triage failed: ", 0), 0u) << log[0];
}

TEST_F(FastLane, StandardTriageIsCalledDirectly) {
  ack::TriageFn standard = &ack::triage;
  for (std::any triage : {std::any{}, std::any{standard}}) {
    auto processor = make(triage);
    auto c = ctx(*processor);
    EXPECT_EQ(processor->_fast_lane_with_watchdog("hello", c).first, ack::HANDOFF_SILENT());
  }
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace vardeko::processor
