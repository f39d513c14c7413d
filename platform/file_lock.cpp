#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/files.hpp"

namespace platform {
namespace fs = std::filesystem;
namespace {

int open_lock_file(const fs::path& path, const LockOptions& options) {
  if (options.create_parents && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw files::FileError("cannot create folder " + path.parent_path().string() + ": " + ec.message(),
                             ec.value());
    }
  }
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (options.regular_file_only ? O_NOFOLLOW | O_NONBLOCK : 0);
  int fd = ::open(path.c_str(), flags, options.create_mode);
  if (fd < 0) {
    int err = errno;
    throw files::FileError("cannot open lock file " + path.string() + ": " + std::strerror(err), err);
  }
  if (options.regular_file_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw files::FileError("not a regular file: " + path.string(), EINVAL);
    }
  }
  return fd;
}

// True when locked, false when someone else holds it (non-blocking only).
// Closes `fd` before throwing.
bool lock_fd(int fd, const fs::path& path, LockMode mode, bool blocking) {
  int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (blocking ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    int err = errno;
    ::close(fd);
    throw files::FileError("cannot lock " + path.string() + ": " + std::strerror(err), err);
  }
}

}  // namespace

bool try_lock_fd(int fd, LockMode mode) {
  int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    int err = errno;
    throw files::FileError(std::string("cannot lock: ") + std::strerror(err), err);
  }
}

void unlock_fd(int fd) {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    throw files::FileError(std::string("cannot unlock: ") + std::strerror(err), err);
  }
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor of the open file drops the lock
    fd_ = -1;
  }
}

FileLock FileLock::acquire(const fs::path& path, const LockOptions& options) {
  int fd = open_lock_file(path, options);
  lock_fd(fd, path, options.mode, true);
  return FileLock(fd, path);
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path, const LockOptions& options) {
  int fd = open_lock_file(path, options);
  if (!lock_fd(fd, path, options.mode, false)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd, path);
}

std::optional<FileLock> FileLock::acquire_for(const fs::path& path, std::chrono::milliseconds timeout,
                                              const LockOptions& options,
                                              const std::function<bool()>& cancelled) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  int fd = open_lock_file(path, options);
  // flock has no timed wait; poll every 10 ms.
  const auto pause = std::chrono::milliseconds(10);
  for (;;) {
    if (lock_fd(fd, path, options.mode, false)) return FileLock(fd, path);
    auto now = clock::now();
    if (now >= deadline || (cancelled && cancelled())) {
      ::close(fd);
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
  }
}

}  // namespace platform
