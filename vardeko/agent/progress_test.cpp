#include "vardeko/agent/progress.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vardeko::agent {
namespace {

struct Sink {
  std::vector<std::string> sent;
  ProgressRelay::Sink fn() {
    return [this](const std::string& text) { sent.push_back(text); };
  }
};

TEST(ProgressRelay, DelayIntervalAndRepeatGap) {
  Sink sink;
  ProgressRelay relay(sink.fn(), {.start = 100, .delay = 5, .interval = 2, .max_count = 10, .prefix = "> ",
                                  .repeat_gap = 30});
  relay.note("reading");
  relay.maybe_emit(104);
  EXPECT_TRUE(sink.sent.empty()) << "before the start delay";
  relay.maybe_emit(105);
  EXPECT_EQ(sink.sent, std::vector<std::string>{"> reading"});
  EXPECT_EQ(relay.pending(), std::nullopt);

  relay.note("editing");
  relay.maybe_emit(106);
  EXPECT_EQ(sink.sent.size(), 1u) << "within the interval";
  relay.maybe_emit(107);
  EXPECT_EQ(sink.sent.back(), "> editing");

  relay.note("editing");
  EXPECT_EQ(relay.pending(), std::nullopt) << "the text sent last is not noted again";
  relay.status("working");
  relay.maybe_emit(110);
  EXPECT_EQ(sink.sent.back(), "> working");
  relay.maybe_emit(120);
  EXPECT_EQ(sink.sent.size(), 3u) << "the same status within the repeat gap";
  relay.maybe_emit(140.5);
  EXPECT_EQ(sink.sent.size(), 4u);
  relay.status("");
  relay.maybe_emit(200);
  EXPECT_EQ(sink.sent.size(), 4u) << "an empty status clears it";
}

TEST(ProgressRelay, CountLimitFlushDiscardAndExternalSends) {
  Sink sink;
  double clock = 0;
  ProgressRelay relay(sink.fn(), {.start = 0, .delay = 10, .interval = 5, .max_count = 2,
                                  .clock = [&] { return clock; }});
  EXPECT_EQ(relay.start(), 0);
  relay.note("a");
  relay.flush_pending(3);
  EXPECT_TRUE(sink.sent.empty()) << "nothing sent yet and the delay has not passed";
  relay.discard_pending("other");
  EXPECT_EQ(relay.pending(), "a");
  relay.discard_pending("a");
  EXPECT_EQ(relay.pending(), std::nullopt);

  relay.mark_external_emit(20);
  relay.note("b");
  relay.flush_pending(21);
  EXPECT_EQ(sink.sent, std::vector<std::string>{std::string(PROGRESS_PREFIX) + "b"}) << "flush ignores the interval";
  relay.note("c");
  clock = 22;
  relay.maybe_emit();
  EXPECT_EQ(sink.sent.size(), 1u) << "the clock is read when no time is given";
  clock = 26;
  relay.maybe_emit();
  EXPECT_EQ(sink.sent.size(), 2u);
  relay.note("d");
  relay.flush_pending(100);
  EXPECT_EQ(sink.sent.size(), 2u) << "the count is used up";
  EXPECT_EQ(relay.pending(), std::nullopt) << "nothing is noted once the count is used up";
}

TEST(ProgressRelay, AFailingSinkIsLoggedAndTheSendIsBookedAnyway) {
  int calls = 0;
  ProgressRelay relay([&](const std::string&) {
    ++calls;
    throw std::runtime_error("chat gone");
  }, {.interval = 15, .max_count = 3});
  relay.note("x");
  testing::internal::CaptureStderr();
  relay.maybe_emit(1);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "[vardeko.agent] progress relay emit failed: chat gone\n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(relay.sent(), 1) << "a failed send counts against the maximum";
  EXPECT_EQ(relay.pending(), std::nullopt) << "the note is dropped, not retried";
  relay.note("x");
  EXPECT_EQ(relay.pending(), std::nullopt) << "the failed text counts as the text sent last";
  relay.note("y");
  relay.maybe_emit(10);
  EXPECT_EQ(calls, 1) << "the failed send restarted the interval";
  testing::internal::CaptureStderr();
  relay.maybe_emit(16);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 2);

  ProgressRelay silent(nullptr, {.max_count = 3});
  silent.note("x");
  EXPECT_EQ(silent.pending(), std::nullopt) << "no sink, nothing to do";
}

TEST(ProgressRelay, SendsOfOtherCallbacksPaceARelayThatNeverSent) {
  Sink sink;
  ProgressRelay relay(sink.fn(), {.start = 0, .delay = 2, .interval = 15, .max_count = 2});
  relay.mark_external_emit(5);
  relay.note("waiting");
  relay.maybe_emit(19);
  EXPECT_TRUE(sink.sent.empty()) << "a reported send at 5 holds the note until 20";
  relay.maybe_emit(20);
  EXPECT_EQ(sink.sent.size(), 1u);

  Sink early;
  ProgressRelay fresh(early.fn(), {.start = 0, .delay = 10, .interval = 15, .max_count = 5});
  fresh.mark_external_emit(1);
  fresh.note("held");
  fresh.flush_pending(3);
  EXPECT_TRUE(early.sent.empty()) << "a relay that sent nothing keeps its start delay, whatever others sent";
  fresh.flush_pending(10);
  EXPECT_EQ(early.sent.size(), 1u);

  relay.note("last");
  relay.flush_pending(21);
  EXPECT_EQ(relay.sent(), 2);
  relay.mark_external_emit(500);
  relay.status("s");
  relay.maybe_emit(1000);
  EXPECT_EQ(sink.sent.size(), 2u) << "spent: nothing more is sent";

  Sink wins;
  ProgressRelay both(wins.fn(), {.start = 0, .delay = 0, .interval = 1, .max_count = 5});
  both.status("status line");
  both.note("a note");
  both.maybe_emit(1);
  EXPECT_EQ(wins.sent, std::vector<std::string>{std::string(PROGRESS_PREFIX) + "a note"});
}

}  // namespace
}  // namespace vardeko::agent
