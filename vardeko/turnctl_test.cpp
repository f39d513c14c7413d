#include "vardeko/turnctl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/support.hpp"
#include "vardeko/procs.hpp"

namespace vardeko::turnctl {
namespace {

TEST(TurnControl, FreshControlCancelsOnceAndRunsNothing) {
  TurnControl control;
  EXPECT_FALSE(control.is_cancelled());
  EXPECT_TRUE(control.cancel());
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_FALSE(control.cancel());
}

TEST(TurnControl, RegisteredKillerRunsExactlyOnce) {
  TurnControl control;
  int runs = 0;
  control.register_([&] { ++runs; });
  EXPECT_TRUE(control.cancel());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(control.cancel());
  EXPECT_EQ(runs, 1);
}

TEST(TurnControl, RegisterAfterCancelKeepsTheProbeAndDropsTheKiller) {
  TurnControl control;
  ASSERT_TRUE(control.cancel());
  int runs = 0;
  control.register_([&] { ++runs; }, [] { return false; });
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_FALSE(control.process_alive());  // the probe was stored
  EXPECT_FALSE(control.cancel());
  EXPECT_EQ(runs, 0);  // neither run nor kept
}

TEST(TurnControl, OnlyTheLastKillerRuns) {
  struct Case {
    const char* name;
    bool second_is_empty;
    int want_first, want_second;
  };
  for (const Case& c : {Case{"replaced", false, 0, 1}, Case{"removed", true, 0, 0}}) {
    TurnControl control;
    int first = 0, second = 0;
    control.register_([&] { ++first; });
    if (c.second_is_empty) {
      control.register_(nullptr);
    } else {
      control.register_([&] { ++second; });
    }
    EXPECT_TRUE(control.cancel()) << c.name;
    EXPECT_EQ(first, c.want_first) << c.name;
    EXPECT_EQ(second, c.want_second) << c.name;
  }
}

TEST(TurnControl, ProcessAliveFollowsTheProbe) {
  {
    TurnControl control;
    EXPECT_TRUE(control.process_alive());  // no probe
  }
  {
    TurnControl control;
    control.register_(nullptr, [] () -> bool { throw std::runtime_error("probe broke"); });
    EXPECT_TRUE(control.process_alive());
  }
  {
    TurnControl control;
    control.register_(nullptr, [] { return false; });
    EXPECT_FALSE(control.process_alive());
    control.cancel();
    EXPECT_FALSE(control.process_alive());
  }
  {
    // An empty probe keeps the stored one.
    TurnControl control;
    control.register_(nullptr, [] { return false; });
    control.register_([] {});
    EXPECT_FALSE(control.process_alive());
  }
}

TEST(TurnControl, KillerErrorReachesTheCallerAfterTheMark) {
  TurnControl control;
  int runs = 0;
  control.register_([&] {
    ++runs;
    throw std::runtime_error("kill failed");
  });
  EXPECT_THROW(control.cancel(), std::runtime_error);
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_FALSE(control.cancel());
  EXPECT_EQ(runs, 1);
}

TEST(TurnControl, KillerMayCallBackIntoItsControl) {
  TurnControl control;
  bool seen = false;
  control.register_([&] {
    seen = control.is_cancelled();
    control.register_([] {});  // must not deadlock or be kept
    EXPECT_FALSE(control.cancel());
  });
  EXPECT_TRUE(control.cancel());
  EXPECT_TRUE(seen);
}

TEST(TurnControl, ExactlyOneOfManyRacingCancelsWins) {
  for (int round = 0; round < 50; ++round) {
    TurnControl control;
    std::atomic<int> kills{0}, wins{0};
    control.register_([&] { ++kills; });
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (control.cancel()) ++wins;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(kills.load(), 1);
  }
}

// The driver's pattern around a real child: start it, register its killer and
// probe, then check for a cancel that came before the registration.
TEST(TurnControl, StopsARealChildStartedBeforeOrAfterTheCancel) {
  for (bool cancel_first : {false, true}) {
    TurnControl control;
    if (cancel_first) control.cancel();
    auto child = procs::spawn_group({"/bin/sh", "-c", "sleep 30"}, {.stdin_mode = procs::Stdio::null});
    control.register_([child] { procs::stop_group(*child, 3.0); }, [child] { return !child->poll(); });
    if (control.is_cancelled()) {
      procs::stop_group(*child, 3.0);
    } else {
      EXPECT_TRUE(control.process_alive());
      EXPECT_TRUE(control.cancel());
    }
    EXPECT_TRUE(testing_support::wait_until([&] { return !control.process_alive(); })) << cancel_first;
    EXPECT_TRUE(child->returncode().has_value());
    // A stop of a child that is already gone is accepted.
    control.register_(nullptr);
    EXPECT_FALSE(control.cancel());
    procs::stop_group(*child, 3.0);
  }
}

}  // namespace
}  // namespace vardeko::turnctl
