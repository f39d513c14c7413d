#pragma once
// A clock that only moves when the test says so: waits block until their
// event is set or the clock reaches their deadline, so code that waits on
// another thread can be stepped through time exactly.
#include <mutex>

#include "platform/clock.hpp"

namespace testing_support {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(double start = 0.0) : now_(start) {}

  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds) const override {
    platform::Event never;
    wait(never, seconds);
  }
  bool wait(const platform::Event& event, double seconds) const override {
    std::unique_lock lock(mutex_);
    const double deadline = now_ + seconds;
    ++waiting_;
    while (!event.is_set() && now_ < deadline) {
      lock.unlock();
      bool set = event.wait(0.002);
      lock.lock();
      if (set) break;
    }
    --waiting_;
    return event.is_set();
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  // Threads inside wait() or sleep() now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  double now_;
  mutable int waiting_ = 0;
};

}  // namespace testing_support
