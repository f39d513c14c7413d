#pragma once
// The operating-system error family as the agent runs see it: failed file and
// system calls (OSError), the standard library's system errors, and waits
// that ran out of time (TimeoutError, the access lock's included).
#include <chrono>
#include <exception>

namespace vardeko::agent {

bool is_os_error(const std::exception& error);

// Seconds on the monotonic clock, the time base of every limit of a run.
inline double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace vardeko::agent
