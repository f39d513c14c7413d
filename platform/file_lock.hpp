#pragma once
// Advisory whole-file locks (flock) that hold across processes. A flock lock
// belongs to one open file, so two FileLocks on the same path exclude each
// other even inside one process. The descriptor is close-on-exec: a child
// started while the lock is held never inherits it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace platform {

enum class LockMode { exclusive, shared };

struct LockOptions {
  LockMode mode = LockMode::exclusive;
  // Permission bits when the lock file has to be created.
  mode_t create_mode = 0600;
  bool create_parents = true;
  // Refuse a symbolic link at the lock file's own name, and anything that is
  // not a regular file (a pipe or device could block or be someone else's).
  bool regular_file_only = false;
};

// Lock primitives on a descriptor the caller opened. try_lock_fd never waits:
// false when another open file holds a conflicting lock; other failures throw
// files::FileError.
bool try_lock_fd(int fd, LockMode mode);
void unlock_fd(int fd);

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits as long as it takes.
  static FileLock acquire(const std::filesystem::path& path, const LockOptions& options = {});
  // None when another open file holds a conflicting lock.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path,
                                             const LockOptions& options = {});
  // None when the lock could not be had within `timeout`, or when `cancelled`
  // turns true while waiting.
  static std::optional<FileLock> acquire_for(const std::filesystem::path& path,
                                             std::chrono::milliseconds timeout,
                                             const LockOptions& options = {},
                                             const std::function<bool()>& cancelled = {});

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace platform
