#pragma once
// Keeps a chat's typing indicator alive while a long operation runs: the send
// action once when the scope opens, then every `interval` seconds from a
// background thread "vardeko-typing" until the scope closes. A failing send
// costs a log line and nothing else.
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.hpp"

namespace vardeko::heartbeat {

inline constexpr double DEFAULT_INTERVAL = 4.0;

struct HeartbeatOptions {
  double interval = DEFAULT_INTERVAL;
  // None: the machine's clock. Both the pauses and the bounded join use it.
  const platform::Clock* clock = nullptr;
};

class TypingHeartbeat {
 public:
  explicit TypingHeartbeat(std::function<void()> send, HeartbeatOptions options = {});
  // Closes the scope when it is still open.
  ~TypingHeartbeat();
  TypingHeartbeat(const TypingHeartbeat&) = delete;
  TypingHeartbeat& operator=(const TypingHeartbeat&) = delete;

  // Sends once on the calling thread, then starts the background thread; an
  // error starting it reaches the caller.
  void open();
  // Stops the thread and waits for it at most `interval` + 1 seconds; a send
  // still blocked then finishes on its own and nothing is sent after it. The
  // send action must therefore tolerate one call after the scope closed.
  void close();

  // One guarded call of the send action.
  void _tick();

 private:
  struct Shared;
  static void _loop(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vardeko::heartbeat
