#include "vardeko/turnctl.hpp"

namespace vardeko::turnctl {

void TurnControl::register_(Killer killer, Alive alive) {
  std::lock_guard guard(lock_);
  if (alive) alive_ = std::move(alive);
  if (cancelled_) return;
  killer_ = std::move(killer);
}

bool TurnControl::is_cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

bool TurnControl::cancel() {
  Killer killer;
  {
    std::lock_guard guard(lock_);
    if (cancelled_) return false;
    cancelled_ = true;
    killer = std::move(killer_);
    killer_ = nullptr;
  }
  if (killer) killer();
  return true;
}

}  // namespace vardeko::turnctl
