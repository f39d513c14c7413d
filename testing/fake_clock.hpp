#pragma once
// A clock for tests of code that waits: sleeps return at once and move the
// clock on by their length, and every sleep is recorded so a test can compare
// the exact sequence of waits.
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace testing_support {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(double start = 1000.0) : now_(start) {}

  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds) const override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    if (seconds > 0) now_ += seconds;
  }
  // A set event returns at once; otherwise the whole wait passes (recorded
  // as a sleep) unless a hook set the event in between.
  bool wait(const platform::Event& event, double seconds) const override {
    if (event.is_set()) return true;
    sleep(seconds);
    return event.is_set();
  }

  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable double now_;
  mutable std::vector<double> sleeps_;
};

}  // namespace testing_support
