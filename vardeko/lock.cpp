#include "vardeko/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::lock {

void _acquire(int fd) {
  if (!platform::try_lock_fd(fd, platform::LockMode::exclusive)) {
    throw platform::files::FileError(std::string("lock is held: ") + std::strerror(EWOULDBLOCK), EWOULDBLOCK);
  }
}

void _release(int fd) { platform::unlock_fd(fd); }

std::string _holder_pid(int fd) {
  std::string text;
  char buffer[256];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(UNKNOWN_HOLDER);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  text = config::_trim(text);
  return text.empty() ? std::string(UNKNOWN_HOLDER) : text;
}

SingleInstance::SingleInstance() {
  config::ensure_state_dir();
  const auto& path = config::state_paths().LOCK_FILE;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    throw platform::files::FileError("cannot open " + path.string() + ": " + std::strerror(err), err);
  }
  // Other processes test whether a daemon runs by taking this lock for a
  // moment; a daemon starting in that moment waits them out instead of
  // refusing to start. A running daemon holds the lock for its whole life,
  // so the short wait does not let a second daemon in.
  const auto deadline = std::chrono::steady_clock::now() + PROBE_GRACE;
  for (;;) {
    try {
      _acquire(fd);
      break;
    } catch (const platform::files::FileError&) {
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    std::string holder = _holder_pid(fd);
    ::close(fd);
    throw AlreadyRunning("another vardeko bridge is already running (pid " + holder + "; lock " + path.string() +
                         ").");
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // The file is emptied first, so with O_APPEND the id lands at offset 0.
  if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    try {
      _release(fd);
    } catch (const platform::files::FileError&) {
    }
    ::close(fd);
    throw platform::files::FileError("cannot write " + path.string() + ": " + std::strerror(err), err);
  }
  fd_ = fd;
}

bool held_elsewhere() {
  config::ensure_state_dir();
  const auto& path = config::state_paths().LOCK_FILE;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    throw platform::files::FileError("cannot open " + path.string() + ": " + std::strerror(err), err);
  }
  bool taken = platform::try_lock_fd(fd, platform::LockMode::exclusive);
  if (taken) {
    try {
      _release(fd);
    } catch (const platform::files::FileError&) {
      // Closing the file ends the lock all the same.
    }
  }
  ::close(fd);
  return !taken;
}

SingleInstance::~SingleInstance() {
  if (fd_ < 0) return;
  try {
    _release(fd_);
  } catch (const platform::files::FileError&) {
    // Closing the file ends the lock all the same.
  }
  ::close(fd_);
}

}  // namespace vardeko::lock
