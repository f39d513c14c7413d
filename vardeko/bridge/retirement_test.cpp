#include <gtest/gtest.h>

#include "vardeko/bridge/test_support.hpp"
#include "vardeko/photo_batches/collector.hpp"
#include "vardeko/processor/harness_job.hpp"
#include "vardeko/processor/queue.hpp"

namespace vardeko::bridge {
namespace {

using bridge_testing::BridgeBench;
using bridge_testing::TestBridge;

TEST(BridgeRetirement, ARunnerWithoutWorkersRetiresAtOnce) {
  BridgeBench bench;
  auto runner = bench.make();
  EXPECT_TRUE(runner->retire_credentials());
  EXPECT_TRUE(runner->credential_retired());
  EXPECT_THROW(bench.client->get_me(), std::exception) << "the client sends nothing any more";
  EXPECT_EQ(bench.server.count("getMe"), 0u);
  EXPECT_TRUE(runner->retire_credentials()) << "a later call repeats the steps";
}

TEST(BridgeRetirement, IdleMeansNoTurnQueueTimerCleanUpOrPhotoWork) {
  BridgeBench bench;
  auto runner = bench.make();
  EXPECT_TRUE(runner->_upgrade_idle());

  runner->group_armed = true;
  EXPECT_FALSE(runner->_upgrade_idle()) << "a group burst is waiting";
  runner->group_armed = false;

  std::atomic<bool> alive{true};
  runner->workers.push_back({.name = "vardeko-prune", .alive = [&] { return alive.load(); }});
  EXPECT_FALSE(runner->_upgrade_idle()) << "a clean-up thread runs";
  alive = false;
  EXPECT_TRUE(runner->_upgrade_idle());

  {
    std::lock_guard hold(runner->_turn_lock);
    runner->_pending[processor::QueueLaneKey{.user_id = 42LL, .profile = "default", .node = "home"}] = 1;
  }
  EXPECT_FALSE(runner->_upgrade_idle()) << "a lane has accepted work";
  {
    std::lock_guard hold(runner->_turn_lock);
    runner->_pending.clear();
  }

  runner->_ensure_photo_collector();
  EXPECT_TRUE(runner->_upgrade_idle()) << "an empty collector is idle";
  auto batch = std::make_shared<photo_batches::PhotoBatch>();
  batch->id = "b1";
  runner->_photo_collector->add(batch);
  EXPECT_FALSE(runner->_upgrade_idle()) << "the collector holds a batch";
  runner->_photo_collector->release("b1");
  EXPECT_TRUE(runner->_upgrade_idle());
}

TEST(BridgeRetirement, ARunningJobKeepsTheRunnerBusyUntilItIsDone) {
  BridgeBench bench;
  auto runner = bench.make();
  runner->_async_harness = true;
  platform::Event started, release;
  runner->_submit_harness([&] {
    started.set();
    release.wait(10);
    return std::string("done");
  });
  ASSERT_TRUE(started.wait(10));
  EXPECT_FALSE(runner->_upgrade_idle());
  release.set();
  EXPECT_TRUE(testing_support::wait_until([&] { return runner->_upgrade_idle(); }));
}

TEST(BridgeRetirement, AThreadThatOutlivesItsWaitAnswersFalse) {
  BridgeBench bench;
  auto runner = bench.make();
  std::vector<double> waits;
  runner->workers.push_back({.name = "vardeko-retire",
                             .alive = [] { return true; },
                             .join_for = [&](double seconds) {
                               waits.push_back(seconds);
                               return false;
                             }});
  EXPECT_FALSE(runner->retire_credentials());
  EXPECT_EQ(waits, (std::vector<double>{5.0}));
}

TEST(BridgeRetirement, TheRunningTurnIsCancelledAndQueuedMessagesAreTold) {
  BridgeBench bench(platform::env::Environment{{"VARDEKO_STEER", "0"}});  // the second message queues instead of steering
  // The first turn takes long; the second message waits behind it.
  bench.agents.reply("claude", {.events = testing_support::claude_success_events("s-1", "too late"),
                                .sleep_seconds = 30});
  auto runner = bench.make();
  runner->_async_harness = true;
  EXPECT_EQ(runner->handle_message(BridgeBench::text("first")), "dispatched:harness");
  ASSERT_TRUE(testing_support::wait_until([&] { return !bench.agents.calls().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(runner->handle_message(BridgeBench::text("second", "2")), "dispatched:harness");
  EXPECT_FALSE(runner->_upgrade_idle());

  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(runner->retire_credentials());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_FALSE(runner->_harness_worker_alive.load());
  auto texts = bench.sent();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(processor::DROPPED_QUEUED_TEXT)), 1)
      << "the waiting message's chat is told it did not start";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string("too late")), 0);
  EXPECT_EQ(bench.agents.calls().size(), 1u) << "the dropped job never ran";
}

}  // namespace
}  // namespace vardeko::bridge
