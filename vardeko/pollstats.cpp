#include "vardeko/pollstats.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/unicode.hpp"

namespace vardeko::pollstats {

namespace {

struct Window {
  std::optional<double> start{};
  long long blips = 0;
  std::map<std::string, long long, std::less<>> kinds{};
  long long enabled = 0;  // pollers the summary reports
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}

Window& window() {
  static Window w;
  return w;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

long long count(const Window& w, std::string_view kind) {
  auto it = w.kinds.find(kind);
  return it == w.kinds.end() ? 0 : it->second;
}

// Builds the summary and closes the window; the caller holds the lock.
std::optional<std::string> _emit_unlocked(Window& w, const LineSink& log) {
  if (w.blips <= 0) {
    w.start.reset();
    return std::nullopt;
  }
  std::string line = "poll: " + std::to_string(w.enabled) + " enabled, blips=" + std::to_string(w.blips) +
                     " handshake=" + std::to_string(count(w, "handshake")) +
                     " timeout=" + std::to_string(count(w, "timeout")) +
                     " reset=" + std::to_string(count(w, "reset"));
  if (long long other = count(w, "other"); other > 0) line += " other=" + std::to_string(other);
  w.blips = 0;
  w.kinds.clear();
  w.start.reset();
  if (log) log(line);
  return line;
}

}  // namespace

std::string classify_blip(std::string_view error_text) {
  const std::string text = platform::unicode::lower(error_text);
  if (contains(text, "handshake")) return "handshake";
  if (contains(text, "connection reset") || contains(text, "errno 54")) return "reset";
  if (contains(text, "timed out") || contains(text, "timeout")) return "timeout";
  return "other";
}

std::optional<std::string> record(std::string_view error_text, const RecordOptions& options) {
  const std::string kind = classify_blip(error_text);
  const double moment = options.now ? *options.now : platform::real_clock().monotonic();
  std::lock_guard<std::mutex> held(lock());
  Window& w = window();
  std::optional<std::string> flushed;
  if (!w.start) {
    w.start = moment;
  } else if (moment - *w.start >= WINDOW_SECS) {
    flushed = _emit_unlocked(w, options.log);
    w.start = moment;
  }
  ++w.blips;
  ++w.kinds[kind];
  return flushed;
}

std::optional<std::string> flush(const FlushOptions& options) {
  std::lock_guard<std::mutex> held(lock());
  return _emit_unlocked(window(), options.log);
}

void set_enabled(long long count) {
  std::lock_guard<std::mutex> held(lock());
  window().enabled = std::max(0LL, count);
}

void reset() {
  std::lock_guard<std::mutex> held(lock());
  window() = Window{};
}

}  // namespace vardeko::pollstats
