#pragma once
// Step narration: while an agent turn runs in a stream mode that shows step
// lines, a few short lines tell the chat what the agent is about to do. Each
// comes from the latest text the agent wrote before it called a tool: its
// first sentence, without a leading Markdown marker, cut to a set length and
// sent behind STEP_PREFIX. StepRelay paces those lines by time, count and
// repetition; it reads no clock and no setting of its own, every time, delay
// and limit comes from its creator (seconds on the creator's monotonic clock).
//
// Lengths and positions count Unicode code points.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vardeko::steps {

// "▸ " (U+25B8 and a space): the start of every step line sent.
inline constexpr std::string_view STEP_PREFIX = "\xE2\x96\xB8 ";
// A step text shorter than this is dropped.
inline constexpr long long MIN_STEP_CHARS = 3;

// The first sentence of the first non-blank line of `text` before any code
// fence, without a leading Markdown marker, cut with _trim; empty when the
// narration yields no step (too short, or path-like).
std::string step_text(std::optional<std::string_view> text, long long maxlen);

// `text` cut to at most `maxlen` characters (at the last space past the first
// third of the window when there is one), trailing " ,;:" removed and "…"
// appended; unchanged when it is short enough.
std::string _trim(std::string_view text, long long maxlen);

// One relay per run of an agent child, used only by the thread that runs the
// run's event loop (it takes no lock).
class StepRelay {
 public:
  using Emit = std::function<void(const std::string&)>;
  using OnError = std::function<void(const std::string&)>;

  StepRelay(Emit emit, double start, double first_delay, double gap, long long max_count, long long maxlen,
            OnError on_error = {});

  // How many step texts have fired (sent or failed).
  long long sent() const { return static_cast<long long>(_sent_texts.size()); }

  // Offers a narration text, then gives the relay a chance to send.
  void narration(std::optional<std::string_view> text, double now);
  // Sends the pending step text when its time has come.
  void maybe_emit(double now);

  // Views for tests.
  const std::optional<std::string>& pending() const { return _pending; }
  const std::optional<double>& last_emit() const { return _last_emit; }

 private:
  bool _active() const;
  void _fire(const std::string& line, double now);

  Emit _emit;
  double _start;
  double _first_delay;
  double _gap;
  long long _max;
  long long _maxlen;
  OnError _on_error;
  std::set<std::string> _sent_texts;
  std::optional<double> _last_emit;
  std::optional<std::string> _pending;
};

}  // namespace vardeko::steps
