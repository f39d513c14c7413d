#pragma once
// The handle that stops one running agent turn from another thread: the
// code that runs the turn registers how to stop its child (the killer) and
// how to tell whether it still lives; a stop calls cancel, which marks the
// turn cancelled once and runs the killer.
#include <functional>
#include <mutex>

namespace vardeko::turnctl {

class TurnControl {
 public:
  using Killer = std::function<void()>;
  using Alive = std::function<bool()>;

  // Stores `alive` when given (also once cancelled); unless the turn is
  // cancelled, `killer` becomes what cancel runs (none removes it). Never
  // calls the killer. ("register" is a C++ keyword.)
  void register_(Killer killer, Alive alive = nullptr);
  // Whether cancel has run.
  bool is_cancelled() const;
  // Marks the turn cancelled and runs the registered killer, on this thread
  // and outside the lock; false when it was cancelled before.
  bool cancel();

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
  Killer killer_{};
  Alive alive_{};
};

}  // namespace vardeko::turnctl
