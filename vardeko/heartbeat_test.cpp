#include "vardeko/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/manual_clock.hpp"
#include "testing/support.hpp"

namespace vardeko::heartbeat {
namespace {

using testing_support::wait_until;

using testing_support::ManualClock;

class CapturedErr {
 public:
  CapturedErr() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CapturedErr() { std::cerr.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

TEST(TypingHeartbeat, ClosingBeforeTheFirstIntervalSendsOnce) {
  ManualClock clock;
  std::atomic<int> sends{0};
  {
    TypingHeartbeat hb([&] { ++sends; }, {.clock = &clock});
    hb.open();
    EXPECT_EQ(sends, 1);
    ASSERT_TRUE(wait_until([&] { return clock.waiting() == 1; }));
  }
  EXPECT_EQ(sends, 1);
}

TEST(TypingHeartbeat, TenSecondsGiveThreeSignals) {
  ManualClock clock;
  std::atomic<int> sends{0};
  TypingHeartbeat hb([&] { ++sends; }, {.clock = &clock});
  hb.open();
  for (int expected : {2, 3}) {
    ASSERT_TRUE(wait_until([&] { return clock.waiting() == 1; }));
    clock.advance(4.0);
    ASSERT_TRUE(wait_until([&] { return sends == expected; }));
  }
  ASSERT_TRUE(wait_until([&] { return clock.waiting() == 1; }));
  clock.advance(2.0);  // 10 seconds in
  hb.close();
  EXPECT_EQ(sends, 3);
}

TEST(TypingHeartbeat, FailingSendsAreLoggedAndTheScopeGoesOn) {
  ManualClock clock;
  CapturedErr err;
  {
    TypingHeartbeat hb([] { throw std::runtime_error("chat gone"); }, {.clock = &clock});
    hb.open();
    ASSERT_TRUE(wait_until([&] { return clock.waiting() == 1; }));
    clock.advance(4.0);
    ASSERT_TRUE(wait_until([&] { return err.text().size() >= 2 * 49; }));
    hb.close();
  }
  EXPECT_EQ(err.text(),
            "[vardeko] typing heartbeat tick failed: chat gone\n"
            "[vardeko] typing heartbeat tick failed: chat gone\n");
}

TEST(TypingHeartbeat, AnErrorInsideTheScopeStillStopsTheHeartbeat) {
  ManualClock clock;
  std::atomic<int> sends{0};
  try {
    TypingHeartbeat hb([&] { ++sends; }, {.clock = &clock});
    hb.open();
    throw std::logic_error("operation failed");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "operation failed");
  }
  EXPECT_EQ(clock.waiting(), 0);
  EXPECT_EQ(sends, 1);
}

TEST(TypingHeartbeat, CloseReturnsWithinItsBoundWhileASendIsBlocked) {
  // The abandoned thread may still wait on the clock after this test ends.
  static ManualClock clock;
  std::mutex gate;
  std::condition_variable opened;
  bool release = false;
  std::atomic<int> sends{0};
  std::atomic<bool> finished{false};
  auto hb = std::make_unique<TypingHeartbeat>(
      [&] {
        if (++sends == 2) {
          std::unique_lock lock(gate);
          opened.wait(lock, [&] { return release; });
          finished = true;
        }
      },
      HeartbeatOptions{.clock = &clock});
  hb->open();
  ASSERT_TRUE(wait_until([&] { return clock.waiting() == 1; }));
  clock.advance(4.0);
  ASSERT_TRUE(wait_until([&] { return sends == 2; }));  // blocked inside the second send
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    hb->close();
    closed = true;
  });
  ASSERT_TRUE(wait_until([&] { return clock.waiting() == 1; }));  // close waits for the thread
  EXPECT_FALSE(closed);
  clock.advance(5.0);  // interval + 1
  ASSERT_TRUE(wait_until([&] { return closed.load(); }));
  closer.join();
  hb.reset();
  {
    std::lock_guard lock(gate);
    release = true;
  }
  opened.notify_all();
  ASSERT_TRUE(wait_until([&] { return finished.load(); }));
  clock.advance(100.0);
  ASSERT_TRUE(wait_until([&] { return clock.waiting() == 0; }));
  EXPECT_EQ(sends, 2);  // nothing after the stop
}

TEST(TypingHeartbeat, RealClockWithTheDefaultIntervalSendsOnOpen) {
  std::atomic<int> sends{0};
  {
    TypingHeartbeat hb([&] { ++sends; });
    hb.open();
  }
  EXPECT_EQ(sends, 1);
}

}  // namespace
}  // namespace vardeko::heartbeat
