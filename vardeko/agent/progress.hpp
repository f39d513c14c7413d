#pragma once
// Paced progress updates of one run: narration and status lines go to a sink
// no sooner than a start delay, no more often than an interval, never the
// same text again within a repeat gap, and at most a set number of times.
// Each run has its own relay; it is not shared between threads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/agent/constants.hpp"

namespace vardeko::agent {

struct ProgressRelayOptions {
  double start = 0.0;     // clock reading at the start of the run
  double delay = 0.0;     // seconds after start before anything is sent
  double interval = 0.0;  // seconds between two sendings
  long long max_count = 0;
  std::function<double()> clock{};  // clock readings, in seconds
  std::string prefix{PROGRESS_PREFIX};
  std::optional<double> repeat_gap{};  // none = the interval
};

class ProgressRelay {
 public:
  using Sink = std::function<void(const std::string&)>;
  explicit ProgressRelay(Sink emit, ProgressRelayOptions options = {});

  double start() const { return start_; }

  // A new text to send: it becomes the pending update unless it is empty or
  // the text sent last.
  void note(std::string_view text);
  // The status line sent when nothing is pending; empty or none clears it.
  void status(std::optional<std::string_view> text);
  void clear_status();
  // Sends the pending update, else the status line, when the pacing allows.
  void maybe_emit(std::optional<double> now = std::nullopt);
  // Counts a sending made by someone else at `now` for the pacing.
  void mark_external_emit(std::optional<double> now = std::nullopt);
  // Sends the pending update now, unless nothing was sent yet and the start
  // delay has not passed.
  void flush_pending(std::optional<double> now = std::nullopt);
  // Drops the pending update when it is `text`.
  void discard_pending(std::string_view text);

  long long sent() const { return sent_; }
  const std::optional<std::string>& pending() const { return pending_; }

 private:
  bool live() const { return static_cast<bool>(emit_) && sent_ < max_; }
  double now_or_clock(std::optional<double> now) const;
  void _fire(const std::string& text, double now);

  Sink emit_;
  double start_;
  double delay_;
  double interval_;
  long long max_;
  std::function<double()> clock_;
  std::string prefix_;
  double repeat_gap_;
  long long sent_ = 0;
  double last_emit_ = 0.0;
  bool emitted_any_ = false;
  std::optional<std::string> pending_{};
  std::optional<std::string> status_{};
  std::optional<std::string> last_text_{};
};

}  // namespace vardeko::agent
