#include "vardeko/turnctl.hpp"

#include <exception>
#include <utility>

namespace vardeko::turnctl {

void TurnControl::register_(Killer killer, AliveProbe alive) {
  std::lock_guard lock(_lock);
  if (alive) _alive = std::move(alive);
  if (_cancelled) return;
  _killer = std::move(killer);
}

bool TurnControl::process_alive() const {
  AliveProbe probe;
  {
    std::lock_guard lock(_lock);
    probe = _alive;
  }
  if (!probe) return true;
  try {
    return probe();
  } catch (const std::exception&) {
    // A probe that cannot tell counts as alive: the stop then reports
    // "already stopping" rather than releasing a lane whose child may run.
    return true;
  }
}

bool TurnControl::cancel() {
  Killer killer;
  {
    std::lock_guard lock(_lock);
    if (_cancelled) return false;
    _cancelled = true;
    killer = std::exchange(_killer, nullptr);
  }
  if (killer) killer();
  return true;
}

bool TurnControl::is_cancelled() const {
  std::lock_guard lock(_lock);
  return _cancelled;
}

}  // namespace vardeko::turnctl
