#pragma once
// Step narration: a few short lines that say what the agent is about to do,
// each the first sentence of the latest text the agent wrote before it
// called a tool, paced by time, count and repetition.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vardeko::steps {

// "▸ " in front of every step line.
inline constexpr std::string_view STEP_PREFIX = "\u25B8 ";
// A step text shorter than this is dropped.
inline constexpr std::size_t _MIN_STEP_CHARS = 3;

// The step text of a narration text: its first sentence (before any code
// fence, on its first line with content, without a leading Markdown marker),
// cut to `maxlen` characters; "" when that is too short or names a path.
std::string step_text(std::optional<std::string_view> text, long long maxlen);
// `text` cut to at most `maxlen` characters plus "…" when it was cut, at a
// space in its last two thirds when there is one.
std::string _trim(std::string_view text, long long maxlen);

struct StepRelayOptions {
  double start = 0.0;        // seconds; the first delay counts from here
  double first_delay = 0.0;  // no line before start + first_delay
  double gap = 0.0;          // least seconds between two lines
  long long max_count = 0;   // most lines
  long long maxlen = 0;      // longest step text
  std::function<void(const std::string&)> on_error{};  // told of a failed send
};

// The step lines of one run. Used by the thread of that run only.
class StepRelay {
 public:
  using Emit = std::function<void(const std::string&)>;
  StepRelay(Emit emit, StepRelayOptions options);

  long long sent() const { return static_cast<long long>(sent_texts_.size()); }
  const std::optional<std::string>& pending() const { return pending_; }

  // Offers a narration text, then gives the relay a chance to send.
  void narration(std::optional<std::string_view> text, double now);
  // Sends the pending step text when the first delay and the gap allow.
  void maybe_emit(double now);

 private:
  bool _active() const;
  void _fire(const std::string& line, double now);

  Emit emit_;
  double start_;
  double first_delay_;
  double gap_;
  long long max_;
  long long maxlen_;
  std::function<void(const std::string&)> on_error_;
  std::set<std::string, std::less<>> sent_texts_;
  std::optional<double> last_emit_{};
  std::optional<std::string> pending_{};
};

}  // namespace vardeko::steps
