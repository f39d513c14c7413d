#pragma once
// Time as code that waits sees it: a monotonic reading, a sleep, and a wait
// on an event that may end early. Code that pauses between attempts takes a
// Clock so tests can run its waits instantly and read them back exactly.
#include <condition_variable>
#include <mutex>

namespace platform {

// A flag that threads can set, test and wait for.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `seconds` have passed; returns the flag.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a clock that never goes back; only differences mean anything.
  virtual double monotonic() const = 0;
  // Blocks the calling thread for `seconds` (nothing for 0 or less).
  virtual void sleep(double seconds) const = 0;
  // Waits for `event` at most `seconds`; returns whether it is set.
  virtual bool wait(const Event& event, double seconds) const = 0;
};

// The steady clock of the machine and real sleeps.
const Clock& real_clock();

}  // namespace platform
