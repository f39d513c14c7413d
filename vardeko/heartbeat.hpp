#pragma once
// Keeps a typing indicator alive: one chat action shows it only for a few
// seconds, so while a long operation runs the action is repeated from a
// background thread until the scope closes. The heartbeat knows nothing of
// chats: the send action decides what is sent where.
#include <functional>
#include <memory>

namespace vardeko::heartbeat {

inline constexpr double DEFAULT_INTERVAL = 4.0;

// A scope: constructing it sends once on the calling thread and starts the
// thread "vardeko-typing", which sends again after every `interval` seconds;
// destroying it stops the thread, waiting for it at most `interval` + 1
// seconds (a send still running then finishes on its own and sends no more).
// A failing send writes "[vardeko] typing heartbeat tick failed: <error>"
// to standard error and the heartbeat goes on. The send action may run
// shortly after the scope has closed.
class TypingHeartbeat {
 public:
  explicit TypingHeartbeat(std::function<void()> send, double interval = DEFAULT_INTERVAL);
  ~TypingHeartbeat();
  TypingHeartbeat(const TypingHeartbeat&) = delete;
  TypingHeartbeat& operator=(const TypingHeartbeat&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> _shared;
  double _interval;
};

}  // namespace vardeko::heartbeat
