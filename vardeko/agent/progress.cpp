#include "vardeko/agent/progress.hpp"

#include <chrono>
#include <exception>

#include "vardeko/agent/log.hpp"

namespace vardeko::agent {

ProgressRelay::ProgressRelay(Sink emit, ProgressRelayOptions options)
    : emit_(std::move(emit)),
      start_(options.start),
      delay_(options.delay),
      interval_(options.interval),
      max_(options.max_count),
      clock_(std::move(options.clock)),
      prefix_(std::move(options.prefix)),
      repeat_gap_(options.repeat_gap.value_or(options.interval)) {}

double ProgressRelay::now_or_clock(std::optional<double> now) const {
  if (now) return *now;
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ProgressRelay::note(std::string_view text) {
  if (!live()) return;
  if (text.empty() || (last_text_ && *last_text_ == text)) return;
  pending_ = std::string(text);
}

void ProgressRelay::status(std::optional<std::string_view> text) {
  if (!live()) return;
  if (!text || text->empty()) {
    status_.reset();
  } else {
    status_ = std::string(*text);
  }
}

void ProgressRelay::clear_status() { status_.reset(); }

void ProgressRelay::maybe_emit(std::optional<double> now) {
  if (!live()) return;
  std::optional<std::string> text = pending_ ? pending_ : status_;
  if (!text) return;
  double t = now_or_clock(now);
  if (t - start_ < delay_) return;
  if (emitted_any_ && t - last_emit_ < interval_) return;
  if (last_text_ && *last_text_ == *text && t - last_emit_ < repeat_gap_) return;
  _fire(*text, t);
}

void ProgressRelay::mark_external_emit(std::optional<double> now) {
  if (!emit_) return;
  last_emit_ = now_or_clock(now);
  emitted_any_ = true;
}

void ProgressRelay::flush_pending(std::optional<double> now) {
  if (!live() || !pending_) return;
  double t = now_or_clock(now);
  // The relay's own count decides here: a send reported by another callback
  // does not lift the start delay of a relay that has sent nothing itself.
  if (sent_ == 0 && t - start_ < delay_) return;
  _fire(*pending_, t);
}

void ProgressRelay::discard_pending(std::string_view text) {
  if (pending_ && *pending_ == text) pending_.reset();
}

void ProgressRelay::_fire(const std::string& text, double now) {
  try {
    emit_(prefix_ + text);
  } catch (const std::exception& error) {
    _log(std::string("progress relay emit failed: ") + error.what());
  }
  // A failed send is booked like a delivered one: it counts, restarts the
  // interval and is not tried again.
  ++sent_;
  last_emit_ = now;
  emitted_any_ = true;
  last_text_ = text;
  if (pending_ && *pending_ == text) pending_.reset();
}

}  // namespace vardeko::agent
