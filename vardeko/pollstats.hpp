#pragma once
// Poll blip statistics: the transient long-poll failures of every bot runner
// of the process, counted by kind in one shared 60-second window, with one
// summary line per window instead of a line per blip. In memory only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::pollstats {

inline constexpr double WINDOW_SECS = 60.0;

using LineSink = std::function<void(const std::string&)>;

// "handshake", "reset", "timeout" or "other", from the failure's text.
std::string classify_blip(std::string_view error_text);

struct RecordOptions {
  std::optional<double> now{};  // monotonic seconds; the clock's reading when none
  LineSink log{};               // where the closed window's summary goes
};

// Counts one blip. A blip at least WINDOW_SECS after the window's start first
// closes that window: its summary line is written to `log` and returned, and
// the blip opens the next window. The sink runs under the module's lock and
// must not call back into it; an error it raises propagates after the
// window was cleared, and the closing blip is then not counted.
std::optional<std::string> record(std::string_view error_text, const RecordOptions& options = {});

struct FlushOptions {
  LineSink log{};
};
// Closes the current window now: its summary, written to `log` and returned,
// or none when it holds no blip.
std::optional<std::string> flush(const FlushOptions& options = {});

// The number of pollers that later summaries report (never below 0).
void set_enabled(long long count);

// Back to the start state: no window, no counts, 0 pollers.
void reset();

}  // namespace vardeko::pollstats
