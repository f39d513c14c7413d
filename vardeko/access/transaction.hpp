#pragma once
// Where each channel's access file lies, and the transaction that serialises
// every change of it: a re-entrant lock per lock file orders the threads of
// this process, an exclusive flock on access.lock orders the processes. A
// thread that holds the transaction may open it again without waiting.
//
// Waits can be bounded by a time-out and interrupted by the cancel check of
// the caller's submission scope (SubmissionDeadline), which belongs to the
// thread that set it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/access/records.hpp"

namespace vardeko::access {

// access.json of the channel: the configured access file for "telegram",
// else in the channel's state folder (ValueError for a bad channel name).
std::filesystem::path access_file(std::string_view channel = "telegram");

struct ChannelOption {
  std::string channel{"telegram"};
};
// Whether the channel's access file exists as a regular file (links followed).
bool exists(const ChannelOption& option = {});

// A cancel check: true once the submission it belongs to is cancelled.
using CancelCheck = std::function<bool()>;

struct SubmissionOptions {
  CancelCheck cancelled{};
};

// Installs, for the current thread and the life of this object, a submission
// deadline (now plus `timeout` seconds, never in the past; none for no
// time-out) and a cancel check; the previous ones come back when it ends.
// An inner scope replaces both, absent values included.
class SubmissionDeadline {
 public:
  explicit SubmissionDeadline(std::optional<double> timeout, const SubmissionOptions& options = {});
  ~SubmissionDeadline();
  SubmissionDeadline(const SubmissionDeadline&) = delete;
  SubmissionDeadline& operator=(const SubmissionDeadline&) = delete;
  // The deadline this scope installed (monotonic seconds), or none.
  std::optional<double> deadline() const { return deadline_; }

 private:
  std::optional<double> deadline_;
  std::optional<double> previous_deadline_;
  CancelCheck previous_cancelled_;
};
using submission_deadline = SubmissionDeadline;

// Seconds left before the thread's submission deadline (never below 0), or
// none when the thread has none.
std::optional<double> submission_time_remaining();

struct TransactionOptions {
  std::string channel{"telegram"};
  std::optional<double> timeout{};  // seconds; none waits without limit
};

// Holds the channel's access transaction for the life of the object. Throws
// AccessLockTimeout ("access registry lock timed out" or "access registry
// admission cancelled"), the channel-name ValueError, or OSError when the
// lock file cannot be made, opened or locked; nothing stays held then.
// The transaction honours the thread's cancel check but not its submission
// deadline: pass submission_time_remaining() as the time-out for that.
class Transaction {
 public:
  explicit Transaction(const TransactionOptions& options = {});
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  std::string key_;
  std::recursive_timed_mutex* thread_lock_ = nullptr;
  int fd_ = -1;  // -1 when nested: the outermost transaction holds the file
};
using transaction = Transaction;

// --- The module's own machinery (tests look at it) ---------------------------

// Monotonic clock in seconds.
double _monotonic();
// Guards _thread_locks while an entry is looked up or added.
std::mutex& _lock_guard();
// One re-entrant lock per lock file (absolute path as text); never shrinks.
std::map<std::string, std::unique_ptr<std::recursive_timed_mutex>>& _thread_locks();
// The transactions this thread holds open, per lock key; made by the thread's
// first transaction.
struct LockDepth {
  std::map<std::string, int> depths{};
};
std::optional<LockDepth>& _lock_depth();
// The lock file of a channel: its access file with the suffix ".lock".
std::filesystem::path _lock_file(std::string_view channel);
// The key of a lock file: its path made absolute, links and ".." kept.
std::string _lock_key(const std::filesystem::path& lock_file);

// Raises "access registry admission cancelled" when the thread's cancel check
// reports true.
void _check_submission_cancelled();
// Seconds left before `deadline` (never below 0), or none for none.
std::optional<double> _lock_timeout(std::optional<double> deadline);
// Takes the exclusive flock on `fd`, honouring the deadline and the thread's
// cancel check; polls every 10 ms when either is present.
void _acquire_file_lock(int fd, std::optional<double> deadline);

}  // namespace vardeko::access
