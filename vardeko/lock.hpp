#pragma once
// Advisory locks on open files, and the daemon's single-instance lock on
// daemon.lock. The locks are flock locks: they belong to one open file, so a
// second open of the same file is refused even inside this process, and they
// end with the file's close or the process's end, leaving nothing to clean up.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vardeko::lock {

inline constexpr std::string_view UNKNOWN_HOLDER = "unknown pid";
// How long a starting daemon waits for a process that only tests the lock.
inline constexpr std::chrono::milliseconds PROBE_GRACE{300};

// Another daemon holds daemon.lock; the message is the whole sentence shown.
class AlreadyRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes the exclusive lock on `fd` without waiting; throws
// platform::files::FileError (EWOULDBLOCK when another open file holds it).
void _acquire(int fd);
// Frees the lock taken on `fd`; does not close it.
void _release(int fd);
// The text a holder wrote into the file, trimmed, or UNKNOWN_HOLDER.
std::string _holder_pid(int fd);

// Held for the life of the object: daemon.lock in the state folder, locked,
// holding this process's id. Construction throws AlreadyRunning when another
// open file holds the lock.
class SingleInstance {
 public:
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  int fd_ = -1;
};

// Whether another open file holds daemon.lock: the lock is tried without
// waiting and, when taken, let go at once; the file's content is left as it
// is. Other processes use it to learn whether a daemon runs; it never holds
// the lock across any work, so a daemon starting meanwhile is not refused.
bool held_elsewhere();

// The scoped lock under the name callers know it by: `lock::single_instance guard;`.
using single_instance = SingleInstance;


}  // namespace vardeko::lock
