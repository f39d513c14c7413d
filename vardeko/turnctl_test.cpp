#include "vardeko/turnctl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vardeko::turnctl {
namespace {

TEST(TurnControl, CancelRunsTheLatestKillerOnce) {
  TurnControl fresh;
  EXPECT_TRUE(fresh.cancel());
  EXPECT_FALSE(fresh.cancel());

  TurnControl control;
  int first = 0, second = 0;
  control.register_([&] { ++first; });
  control.register_([&] { ++second; });
  EXPECT_TRUE(control.cancel());
  EXPECT_FALSE(control.cancel());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  TurnControl cleared;
  int runs = 0;
  cleared.register_([&] { ++runs; });
  cleared.register_(nullptr);
  EXPECT_TRUE(cleared.cancel());
  EXPECT_EQ(runs, 0);
}

TEST(TurnControl, AfterCancelNoKillerIsKept) {
  TurnControl control;
  control.cancel();
  int runs = 0;
  control.register_([&] { ++runs; }, [] { return true; });
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_FALSE(control.cancel());
  EXPECT_EQ(runs, 0);
}

TEST(TurnControl, AKillerThatThrowsOrCallsBackLeavesTheTurnCancelled) {
  TurnControl control;
  control.register_([&] {
    EXPECT_TRUE(control.is_cancelled()) << "no deadlock on its own control";
    throw std::runtime_error("stop failed");
  });
  EXPECT_THROW(control.cancel(), std::runtime_error);
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_FALSE(control.cancel());
}

TEST(TurnControl, ExactlyOneOfManyRacingCancelsWins) {
  TurnControl control;
  std::atomic<int> runs{0}, wins{0};
  control.register_([&] { ++runs; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] {
    if (control.cancel()) ++wins;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vardeko::turnctl
