// The turn queue and its worker on real threads: inline and queued modes,
// order, failures, nested submission, one worker per processor, and the
// retirement drain.
#include "vardeko/processor/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/clock.hpp"
#include "platform/threads.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

// A processor whose queue the tests drive directly.
class QueueProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  ~QueueProcessor() override { _retire_harness_queue(10.0); }
  void go_async() { _async_harness = true; }
  using MessageProcessor::_harness_worker_alive;
};

struct HarnessQueueTest : ::testing::Test {
  StateFolder folder{"processor-queue"};
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>("telegram", ChannelCapabilities{});
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::unique_ptr<QueueProcessor> processor = std::make_unique<QueueProcessor>(MessageProcessorOptions{
      .port = port, .profile = "default", .log = [this](const std::string& line) {
        std::lock_guard guard(log_mutex);
        log.push_back(line);
      }});

  std::vector<std::string> lines() {
    std::lock_guard guard(log_mutex);
    return log;
  }
  bool logged(std::size_t n) {
    return testing_support::wait_until([&] { return lines().size() >= n; });
  }
};

TEST_F(HarnessQueueTest, InlineModeRunsTheJobAtOnceAndLogsNothing) {
  std::thread::id ran_on;
  EXPECT_EQ(processor->_submit_harness([&] {
    ran_on = std::this_thread::get_id();
    return std::string("answered");
  }),
            "answered");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(lines().empty());
  EXPECT_THROW(processor->_submit_harness([]() -> std::string { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(lines().empty());
}

TEST_F(HarnessQueueTest, QueuedJobsRunInOrderOnTheNamedWorkerOneAfterAnother) {
  processor->go_async();
  platform::Event release;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto job = [&](std::string name, bool wait) {
    return [&, name, wait] {
      int now = ++running;
      most = std::max(most.load(), now);
      if (wait) release.wait(10);
      {
        std::lock_guard guard(order_mutex);
        order.push_back(name + "@" + platform::threads::current_thread_name());
      }
      --running;
      return name == "second" ? std::string("answered") : std::string("stopped:queued");
    };
  };
  EXPECT_EQ(processor->_submit_harness(job("first", true)), "dispatched:harness");
  EXPECT_EQ(processor->_submit_harness(job("second", false)), "dispatched:harness");
  EXPECT_EQ(processor->harness_unfinished(), 2);
  release.set();
  ASSERT_TRUE(logged(2));
  EXPECT_EQ(lines(), (std::vector<std::string>{"default harness job: stopped:queued", "default harness job: answered"}));
  EXPECT_EQ(order, (std::vector<std::string>{"first@vardeko-harness", "second@vardeko-harness"}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(testing_support::wait_until([&] { return processor->harness_unfinished() == 0; }));
}

TEST_F(HarnessQueueTest, AFailingJobIsLoggedWithItsTypeAndTheNextStillRuns) {
  processor->go_async();
  processor->_submit_harness([]() -> std::string { throw std::invalid_argument("bad dials"); });
  processor->_submit_harness([] { return std::string("answered"); });
  ASSERT_TRUE(logged(2));
  EXPECT_EQ(lines()[0], "default harness job failed: invalid_argument: bad dials");
  EXPECT_EQ(lines()[1], "default harness job: answered");
  EXPECT_TRUE(testing_support::wait_until([&] { return processor->harness_unfinished() == 0; }));
}

TEST_F(HarnessQueueTest, AJobSubmittedOnTheWorkerRunsNestedAndReturnsItsLabel) {
  processor->go_async();
  std::vector<std::string> seen;
  processor->_submit_harness([&] {
    seen.push_back("outer:start");
    std::string inner = processor->_submit_harness([&] {
      seen.push_back("inner");
      return std::string("answered:inner");
    });
    seen.push_back("outer:got " + inner);
    return std::string("answered");
  });
  ASSERT_TRUE(logged(1));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:start", "inner", "outer:got answered:inner"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"default harness job: answered"}));
}

TEST_F(HarnessQueueTest, ManyThreadsStartingTheWorkerAtOnceStartOnlyOne) {
  processor->go_async();
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([&] { processor->_ensure_harness_worker(); });
  for (auto& t : starters) t.join();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 6; ++i) {
    processor->_submit_harness([&] {
      most = std::max(most.load(), ++running);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      return std::string("answered");
    });
  }
  ASSERT_TRUE(logged(6));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(HarnessQueueTest, RetirementDropsWaitingJobsCountsThemDoneAndEndsTheWorker) {
  processor->go_async();
  platform::Event started;
  platform::Event release;
  processor->_submit_harness([&] {
    started.set();
    release.wait(10);
    return std::string("answered");
  });
  ASSERT_TRUE(started.wait(10));
  bool undone = false;
  AuthContext ctx{.user_id = 42LL};
  processor->_submit_harness(DroppableJob{.run = [] { return std::string("never"); },
                                          .on_drop = [&] { undone = true; },
                                          .ctx = ctx,
                                          .text = "hello"});
  processor->_submit_harness([] { return std::string("never either"); });
  EXPECT_EQ(processor->harness_unfinished(), 3);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set();
  });
  auto offered = processor->_retire_harness_queue(5.0);
  releaser.join();
  EXPECT_TRUE(undone);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].second, "hello");
  EXPECT_FALSE(processor->_harness_worker_alive.load());
  EXPECT_EQ(processor->harness_unfinished(), 0);
  auto seen = lines();
  EXPECT_EQ(seen, (std::vector<std::string>{"default harness job dropped at retirement: 2 waiting job(s)",
                                            "default harness job: answered"}));
  // A later submission starts a fresh worker of the same name.
  std::string name;
  processor->_submit_harness([&] {
    name = platform::threads::current_thread_name();
    return std::string("answered");
  });
  ASSERT_TRUE(logged(3));
  EXPECT_EQ(name, "vardeko-harness");
}

}  // namespace
}  // namespace vardeko::processor
