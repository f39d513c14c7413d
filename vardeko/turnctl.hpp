#pragma once
// The handle that stops one running agent turn. The turn's child process is
// started deep inside the agent driver while a stop comes from other threads
// (the chat's stop and kill commands, the turn gate, a revoked access); the
// driver registers how to stop its child and how to ask whether it still
// lives, and the stopping side calls `cancel`. One handle serves one turn and
// is never reset.
#include <functional>
#include <mutex>

namespace vardeko::turnctl {

class TurnControl {
 public:
  using Killer = std::function<void()>;
  using AliveProbe = std::function<bool()>;

  TurnControl() = default;
  TurnControl(const TurnControl&) = delete;
  TurnControl& operator=(const TurnControl&) = delete;

  // Stores `alive` when given (also after a cancel; an empty probe keeps the
  // stored one). Unless the turn is cancelled already, stores `killer` in
  // place of any earlier one; an empty killer removes it. Never calls the
  // killer: a caller asks is_cancelled() right after and stops its child
  // itself when the turn was cancelled in between. (`register` is a keyword.)
  void register_(Killer killer, AliveProbe alive = {});

  // The stored probe's answer; true without a probe or when the probe fails
  // with an ordinary error.
  bool process_alive() const;

  // Marks the turn cancelled and runs the stored killer once, on the calling
  // thread and outside the handle's lock. True for the one call that
  // cancelled; false for every later one, which runs nothing. An error of the
  // killer reaches the caller after the mark is set and the killer removed.
  bool cancel();

  bool is_cancelled() const;

 private:
  mutable std::mutex _lock;
  bool _cancelled = false;
  Killer _killer{};
  AliveProbe _alive{};
};

}  // namespace vardeko::turnctl
