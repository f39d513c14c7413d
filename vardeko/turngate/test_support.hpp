#pragma once
// Test access to the gate's private state: the sets the public operations
// only act on, and waiting holders without a waiting thread behind them.
#include <mutex>
#include <set>
#include <string>

#include "vardeko/turngate/gate.hpp"

namespace vardeko::turngate {

class GateTestAccess {
 public:
  static std::set<std::string, std::less<>> cwds(const TurnGate& g) {
    std::lock_guard lock(g._cv_lock);
    return g._cwds;
  }
  static std::set<std::string, std::less<>> cancelled(const TurnGate& g) {
    std::lock_guard lock(g._cv_lock);
    return g._cancelled;
  }
  static std::size_t callbacks(const TurnGate& g) {
    std::lock_guard lock(g._cv_lock);
    return g._cancel_cbs.size();
  }
  // A waiting holder whose waiter never wakes (as one that has not yet been
  // scheduled after a wake-up).
  static void add_waiting(TurnGate& g, Holder h) {
    std::lock_guard lock(g._cv_lock);
    h.status = std::string(WAITING);
    g._holders.push_back(std::move(h));
    ++g._queued;
  }
};

}  // namespace vardeko::turngate
