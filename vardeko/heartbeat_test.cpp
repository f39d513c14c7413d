#include "vardeko/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vardeko::heartbeat {
namespace {

using namespace std::chrono_literals;

TEST(TypingHeartbeat, SendsOnEntryThenEveryIntervalUntilTheScopeCloses) {
  std::atomic<int> sends{0};
  {
    TypingHeartbeat beat([&] { ++sends; }, 0.2);
    EXPECT_EQ(sends.load(), 1) << "the first send happens on the opening thread";
    std::this_thread::sleep_for(500ms);
  }
  int at_close = sends.load();
  EXPECT_GE(at_close, 2);
  EXPECT_LE(at_close, 4);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sends.load(), at_close) << "nothing after the scope closed";

  std::atomic<int> quick{0};
  { TypingHeartbeat beat([&] { ++quick; }, 0.5); }
  EXPECT_EQ(quick.load(), 1);
}

TEST(TypingHeartbeat, AFailingSendIsLoggedAndTheHeartbeatGoesOn) {
  std::atomic<int> tries{0};
  ::testing::internal::CaptureStderr();
  {
    TypingHeartbeat beat(
        [&] {
          ++tries;
          throw std::runtime_error("chat gone");
        },
        0.1);
    std::this_thread::sleep_for(250ms);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(tries.load(), 2);
  EXPECT_NE(err.find("[vardeko] typing heartbeat tick failed: chat gone\n"), std::string::npos) << err;
}

TEST(TypingHeartbeat, ClosingWaitsAtMostOneIntervalPlusASecondForAHangingSend) {
  std::atomic<bool> release{false};
  std::atomic<int> sends{0};
  auto started = std::chrono::steady_clock::now();
  {
    TypingHeartbeat beat(
        [&] {
          if (++sends == 2) {
            while (!release) std::this_thread::sleep_for(10ms);
          }
        },
        0.1);
    std::this_thread::sleep_for(200ms);
  }
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1200ms);
  EXPECT_LT(waited, 3s);
  release = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sends.load(), 2) << "the hanging send ends and nothing follows";
}

}  // namespace
}  // namespace vardeko::heartbeat
