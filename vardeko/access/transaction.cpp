#include "vardeko/access/transaction.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "vardeko/config/paths.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::access {
namespace fs = std::filesystem;

namespace {

constexpr double POLL_SECONDS = 0.01;

// The submission slots of this thread. A new thread starts with neither,
// whatever the thread that started it had set.
thread_local std::optional<double> _submission_deadline;
thread_local CancelCheck _submission_cancelled;

std::chrono::duration<double> _seconds(double s) { return std::chrono::duration<double>(s); }

[[noreturn]] void _throw_os(const std::string& what, const fs::path& path, int error) {
  throw OSError(what + " " + path.string() + ": " + std::strerror(error), error);
}

// The folder of the lock file: 0700 when made here, parents with the
// default permissions; an existing folder keeps its own.
void _ensure_folder(const fs::path& folder) {
  if (folder.empty() || fs::is_directory(folder)) return;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) _throw_os("cannot create folder", parent, ec.value());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) _throw_os("cannot create folder", folder, errno);
}

bool _take_thread_lock(std::recursive_timed_mutex& lock, std::optional<double> deadline) {
  if (!_submission_cancelled) {
    if (!deadline) {
      lock.lock();
      return true;
    }
    return lock.try_lock_for(_seconds(*_lock_timeout(deadline)));
  }
  for (;;) {
    _check_submission_cancelled();
    std::optional<double> left = _lock_timeout(deadline);
    if (left && *left <= 0.0) return false;
    if (lock.try_lock_for(_seconds(left ? std::min(POLL_SECONDS, *left) : POLL_SECONDS))) return true;
  }
}

[[noreturn]] void _throw_file_lock_timeout() {
  // The refused request rides along as the cause.
  try {
    throw OSError("access registry lock is held by another process", EWOULDBLOCK);
  } catch (...) {
    std::throw_with_nested(AccessLockTimeout(LOCK_TIMED_OUT));
  }
}

}  // namespace

double _monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex& _lock_guard() {
  static std::mutex guard;
  return guard;
}

std::map<std::string, std::unique_ptr<std::recursive_timed_mutex>>& _thread_locks() {
  static std::map<std::string, std::unique_ptr<std::recursive_timed_mutex>> locks;
  return locks;
}

std::optional<LockDepth>& _lock_depth() {
  thread_local std::optional<LockDepth> depth;
  return depth;
}

fs::path access_file(std::string_view channel) {
  if (channel == "telegram") return config::state_paths().ACCESS_FILE;
  return state::channel_dir(channel) / "access.json";
}

bool exists(const ChannelOption& option) {
  std::error_code ec;
  return fs::is_regular_file(access_file(option.channel), ec);
}

fs::path _lock_file(std::string_view channel) {
  fs::path path = access_file(channel);
  return path.replace_extension(".lock");
}

std::string _lock_key(const fs::path& lock_file) { return fs::absolute(lock_file).string(); }

void _check_submission_cancelled() {
  if (_submission_cancelled && _submission_cancelled()) throw AccessLockTimeout(ADMISSION_CANCELLED);
}

std::optional<double> _lock_timeout(std::optional<double> deadline) {
  if (!deadline) return std::nullopt;
  return std::max(0.0, *deadline - _monotonic());
}

void _acquire_file_lock(int fd, std::optional<double> deadline) {
  for (;;) {
    _check_submission_cancelled();
    bool polling = deadline.has_value() || static_cast<bool>(_submission_cancelled);
    int rc;
    do {
      rc = ::flock(fd, polling ? LOCK_EX | LOCK_NB : LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    int error = errno;
    if (!polling || error != EWOULDBLOCK) {
      throw OSError(std::string("cannot lock the access registry: ") + std::strerror(error), error);
    }
    std::optional<double> left = _lock_timeout(deadline);
    if (left && *left <= 0.0) _throw_file_lock_timeout();
    std::this_thread::sleep_for(_seconds(left ? std::min(POLL_SECONDS, *left) : POLL_SECONDS));
  }
}

SubmissionDeadline::SubmissionDeadline(std::optional<double> timeout, const SubmissionOptions& options)
    : previous_deadline_(_submission_deadline), previous_cancelled_(_submission_cancelled) {
  if (timeout) deadline_ = _monotonic() + std::max(0.0, *timeout);
  _submission_deadline = deadline_;
  _submission_cancelled = options.cancelled;
}

SubmissionDeadline::~SubmissionDeadline() {
  _submission_deadline = previous_deadline_;
  _submission_cancelled = std::move(previous_cancelled_);
}

std::optional<double> submission_time_remaining() { return _lock_timeout(_submission_deadline); }

Transaction::Transaction(const TransactionOptions& options) {
  fs::path lock_path = _lock_file(options.channel);
  key_ = _lock_key(lock_path);
  {
    std::lock_guard guard(_lock_guard());
    auto& slot = _thread_locks()[key_];
    if (!slot) slot = std::make_unique<std::recursive_timed_mutex>();
    thread_lock_ = slot.get();
  }
  std::optional<double> deadline;
  if (options.timeout) deadline = _monotonic() + std::max(0.0, *options.timeout);
  if (!_take_thread_lock(*thread_lock_, deadline)) throw AccessLockTimeout(LOCK_TIMED_OUT);

  try {
    auto& depth = _lock_depth();
    if (!depth) depth.emplace();
    auto nested = depth->depths.find(key_);
    if (nested != depth->depths.end()) {
      ++nested->second;
      return;
    }
    _ensure_folder(lock_path.parent_path());
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) _throw_os("cannot open lock file", lock_path, errno);
    try {
      _acquire_file_lock(fd, deadline);
    } catch (...) {
      ::close(fd);
      throw;
    }
    fd_ = fd;
    depth->depths[key_] = 1;
  } catch (...) {
    thread_lock_->unlock();
    throw;
  }
}

Transaction::~Transaction() {
  auto& depths = _lock_depth()->depths;
  if (fd_ < 0) {
    --depths[key_];
  } else {
    depths.erase(key_);
    ::flock(fd_, LOCK_UN);  // a failed unlock still closes and releases
    ::close(fd_);
  }
  thread_lock_->unlock();
}

}  // namespace vardeko::access
