#include "platform/clock.hpp"

#include <chrono>
#include <thread>

namespace platform {

namespace {

std::chrono::nanoseconds span(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

class RealClock final : public Clock {
 public:
  double monotonic() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) const override {
    if (seconds > 0) std::this_thread::sleep_for(span(seconds));
  }
  bool wait(const Event& event, double seconds) const override { return event.wait(seconds); }
};

}  // namespace

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait(double seconds) const {
  std::unique_lock lock(mutex_);
  if (seconds <= 0) return set_;
  return changed_.wait_for(lock, span(seconds), [this] { return set_; });
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace platform
