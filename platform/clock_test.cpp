#include "platform/clock.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(EventTest, SetClearAndTimedWait) {
  Event event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait(0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  event.set();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait(10));  // returns at once
  event.clear();
  EXPECT_FALSE(event.is_set());
}

TEST(EventTest, AWaitEndsAsSoonAsAnotherThreadSetsIt) {
  Event event;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.set();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(real_clock().wait(event, 10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  setter.join();
}

TEST(RealClockTest, SleepsAndMovesForward) {
  const Clock& clock = real_clock();
  double before = clock.monotonic();
  clock.sleep(0.02);
  clock.sleep(-1);  // nothing
  EXPECT_GE(clock.monotonic() - before, 0.019);
}

}  // namespace
}  // namespace platform
