#include "vardeko/agent/submit.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/threads.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/agent/os_error.hpp"

namespace vardeko::agent {

namespace {

// A one-shot timer on a background thread that never keeps the process
// alive. Cancelling it stops a function that has not begun; one that has
// begun runs to its end.
class OneShotTimer {
 public:
  OneShotTimer(double seconds, std::function<void()> fn) : state_(std::make_shared<State>()) {
    std::thread([state = state_, seconds, fn = std::move(fn)] {
      platform::threads::set_current_thread_name("vardeko-submit-timer");
      std::unique_lock lock(state->mutex);
      bool stopped = state->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                             [&] { return state->cancelled; });
      if (stopped) return;
      lock.unlock();
      fn();
    }).detach();
  }

  void cancel() {
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

std::optional<double> time_left(const std::optional<double>& deadline) {
  if (!deadline) return std::nullopt;
  return std::max(0.0, *deadline - monotonic());
}

}  // namespace

PromptSubmission _submit_prompt(PromptStream& stream, const std::string& prompt, const SubmitOptions& options) {
  access::SubmissionDeadline window(options.max_timeout, {.cancelled = options.cancelled});
  const std::optional<double> deadline = window.deadline();
  auto is_cancelled = [&] { return options.cancelled && options.cancelled(); };

  // The guard is left before the write, so a lock it takes is never held
  // while the child reads.
  bool stopped_in_guard = false;
  try {
    ScopedGuard guard = options.submission_guard ? options.submission_guard() : nullptr;
    stopped_in_guard = is_cancelled();
    guard.reset();
  } catch (const access::AccessLockTimeout&) {
    if (!is_cancelled()) throw;
    return {.sent = false, .timed_out = false, .remaining = access::submission_time_remaining()};
  }
  if (stopped_in_guard) return {.sent = false, .timed_out = false, .remaining = access::submission_time_remaining()};

  std::optional<double> remaining = time_left(deadline);
  if (remaining && *remaining <= 0.0) {
    options.cancel();
    return PromptSubmission::deadline_passed();
  }

  auto expired = std::make_shared<std::atomic<bool>>(false);
  std::optional<OneShotTimer> timer;
  if (remaining) {
    timer.emplace(*remaining, [expired, cancel = options.cancel] {
      *expired = true;
      if (cancel) cancel();
    });
  }
  bool failed = false;
  try {
    stream.write(prompt);
    stream.flush();
  } catch (const std::exception& error) {
    if (timer) timer->cancel();
    if (!is_os_error(error)) throw;
    failed = true;
  } catch (...) {
    if (timer) timer->cancel();
    throw;
  }
  if (timer) timer->cancel();

  bool sent = !*expired && !failed;
  if (options.on_submission) {
    try {
      options.on_submission(prompt, sent);
    } catch (const std::exception&) {
      // The caller's bookkeeping must not change how the write went.
    }
  }
  return {.sent = sent, .timed_out = expired->load(), .remaining = time_left(deadline)};
}

}  // namespace vardeko::agent
