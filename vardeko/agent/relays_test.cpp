#include "vardeko/agent/relays.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/state_folder.hpp"
#include "vardeko/agent/driver_helpers.hpp"

namespace vardeko::agent {
namespace {
using testing_support::StateFolder;

// The chat as a progress sink: what reached it, and how it answers.
struct Chat {
  std::vector<std::string> got;
  bool deliver = true;
  bool fail = false;
  ProgressCallback sink() {
    return [this](const std::string& text) {
      if (fail) throw std::runtime_error("chat down");
      got.push_back(text);
      return deliver;
    };
  }
};

// A main relay whose clock the test moves, and whether another callback
// marked it: a pending note is held back for the interval after a mark.
struct Main {
  double now = 100;
  Chat chat;
  ProgressRelay relay{[this](const std::string& t) { chat.got.push_back("main:" + t); },
                      {.start = 0, .delay = 0, .interval = 15, .max_count = 10, .clock = [this] { return now; }}};
  bool marked_recently() {
    relay.note("probe");
    relay.maybe_emit(now + 1);
    bool held = relay.pending().has_value();
    relay.discard_pending("probe");
    return held;
  }
};

TEST(RelayWiring, WhatEachStreamModeGets) {
  StateFolder state("relays");
  Chat chat;
  Main main;
  struct Row {
    const char* mode;
    bool step, silence, fanout;
  };
  const Row rows[] = {{"summary", false, false, false}, {"concise", true, true, true},
                      {"chatty", false, true, true},    {"full", false, true, true},
                      {" Concise ", true, true, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(_wire_step_relay(chat.sink(), row.mode, main.relay, 0) != nullptr, row.step) << row.mode;
    EXPECT_EQ(static_cast<bool>(_wire_silence_notice(chat.sink(), row.mode)), row.silence) << row.mode;
    EXPECT_EQ(static_cast<bool>(_wire_fanout_relay(chat.sink(), row.mode, true, main.relay)), row.fanout) << row.mode;
    EXPECT_FALSE(_wire_fanout_relay(chat.sink(), row.mode, false, main.relay)) << "not a fan-out turn";
    EXPECT_EQ(_wire_step_relay(nullptr, row.mode, main.relay, 0), nullptr);
    EXPECT_FALSE(_wire_silence_notice(nullptr, row.mode));
    EXPECT_FALSE(_wire_fanout_relay(nullptr, row.mode, true, main.relay));
  }
}

TEST(RelayWiring, TheStepRelayTakesTheInstallationsPaceAndMarksTheMainRelay) {
  StateFolder state("relays-step", {{"VARDEKO_STEP_FIRST_DELAY", "1"}, {"VARDEKO_STEP_GAP", "2"},
                                    {"VARDEKO_STEP_MAX", "1"}, {"VARDEKO_STEP_MAXLEN", "10"}});
  Main main;
  auto step = _wire_step_relay(main.chat.sink(), "concise", main.relay, 50);
  ASSERT_TRUE(step);
  step->narration("Reading the whole configuration file.", 50.5);
  EXPECT_TRUE(main.chat.got.empty()) << "first delay of 1 second";
  step->maybe_emit(51);
  EXPECT_EQ(main.chat.got, std::vector<std::string>{"\u25B8 Reading\u2026"});
  EXPECT_TRUE(main.marked_recently());
  step->narration("Another thing.", 60);
  EXPECT_EQ(main.chat.got.size(), 1u) << "at most one line";

  Main failing;
  failing.chat.fail = true;
  auto broken = _wire_step_relay(failing.chat.sink(), "concise", failing.relay, 0);
  testing::internal::CaptureStderr();
  broken->narration("Something to say.", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] step relay emit failed: chat down\n");
  EXPECT_FALSE(failing.marked_recently()) << "a failed step line does not mark the main relay";
}

TEST(RelayWiring, SilenceNoticeText) {
  const std::pair<long long, const char*> cases[] = {
      {45, "45s"}, {900, "15m"}, {930, "15m 30s"}, {3600, "1h"}, {3660, "1h 1m"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(silence_notice_text(seconds), std::string("still running \u2014 no output for ") + text +
                                                ". Send /stop to cancel.");
  }
  Main main;
  auto notice = _wire_silence_notice(main.chat.sink(), "chatty");
  notice(900);
  EXPECT_EQ(main.chat.got, std::vector<std::string>{"still running \u2014 no output for 15m. Send /stop to cancel."});
  EXPECT_FALSE(main.marked_recently()) << "the notice is no progress message for the main relay's pace";
  main.chat.fail = true;
  EXPECT_THROW(notice(10), std::runtime_error) << "the loop, not the notice, catches its failure";
}

TEST(RelayWiring, FanOutAndAuxiliaryLinesDropOnlyAnImmediateRepeat) {
  Main main;
  auto fanout = _wire_fanout_relay(main.chat.sink(), "full", true, main.relay);
  for (const char* line : {"A", "A", "B", "A", ""}) fanout(line);
  EXPECT_EQ(main.chat.got, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_TRUE(main.marked_recently());

  Main aux_main;
  auto aux = _aux_relay(aux_main.chat.sink(), aux_main.relay);
  aux_main.chat.fail = true;
  testing::internal::CaptureStderr();
  aux("tool line");
  aux("tool line");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] aux relay emit failed: chat down\n")
      << "the failed line stays the last one, so its repeat is dropped";
  EXPECT_FALSE(aux_main.marked_recently());

  Main fan_fail;
  fan_fail.chat.fail = true;
  auto failing = _wire_fanout_relay(fan_fail.chat.sink(), "chatty", true, fan_fail.relay);
  testing::internal::CaptureStderr();
  failing("X");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] fanout relay emit failed: chat down\n");
}

TEST(RelayWiring, FullRelayRecordsWhatTheChatTook) {
  Main main;
  std::vector<std::string> relayed;
  std::set<std::string, std::less<>> seen;
  auto full = _full_relay(main.chat.sink(), main.relay, relayed, seen);
  full("A");
  full("B");
  full("A");
  EXPECT_EQ(relayed, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(main.chat.got, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(main.marked_recently());

  Main refused;
  std::vector<std::string> none;
  std::set<std::string, std::less<>> none_seen;
  refused.chat.deliver = false;
  auto not_taken = _full_relay(refused.chat.sink(), refused.relay, none, none_seen);
  not_taken("C");
  not_taken("C");
  EXPECT_EQ(refused.chat.got, (std::vector<std::string>{"C", "C"})) << "offered again since it was not delivered";
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(refused.marked_recently());
}

TEST(RelayWiring, ReasoningEmitterMarksOnlyAfterASuccessfulSend) {
  Main main;
  auto emit = _think_emit(main.chat.sink(), main.relay);
  emit("\U0001F9E0 thinking");
  EXPECT_EQ(main.chat.got, std::vector<std::string>{"\U0001F9E0 thinking"});
  EXPECT_TRUE(main.marked_recently());
  Main failing;
  failing.chat.fail = true;
  auto broken = _think_emit(failing.chat.sink(), failing.relay);
  EXPECT_THROW(broken("x"), std::runtime_error);
  EXPECT_FALSE(failing.marked_recently());
}

}  // namespace
}  // namespace vardeko::agent
