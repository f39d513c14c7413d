#include "vardeko/config/timeouts.hpp"

#include <climits>

namespace vardeko::config {

TimeoutSettings _make_timeout_settings(const LoadContext& c) {
  TimeoutSettings s{};
  s.AGENT_IDLE_TIMEOUT = _env_int(c, "VARDEKO_AGENT_IDLE_TIMEOUT", DEFAULT_IDLE_TIMEOUT);
  s.AGENT_TOOL_IDLE_CEILING = _env_int(c, "VARDEKO_AGENT_TOOL_IDLE_CEILING", DEFAULT_TOOL_IDLE_CEILING);
  s.AGENT_TOOL_IDLE_CEILING_ORIGIN = std::string(
      _env_int(c, "VARDEKO_AGENT_TOOL_IDLE_CEILING", 0) > 0 ? ORIGIN_ENVIRONMENT : ORIGIN_DEFAULT);
  s.AGENT_CHILD_EXIT_GRACE = _env_int(c, "VARDEKO_AGENT_CHILD_EXIT_GRACE", DEFAULT_CHILD_EXIT_GRACE);
  s.AGENT_SILENCE_NOTICE = _env_int(c, "VARDEKO_AGENT_SILENCE_NOTICE", DEFAULT_SILENCE_NOTICE);
  s.AGENT_MAX_TIMEOUT =
      _env_int(c, "VARDEKO_AGENT_MAX_TIMEOUT", _env_int(c, "VARDEKO_AGENT_TIMEOUT", DEFAULT_MAX_TIMEOUT));
  bool from_env = _env_int(c, "VARDEKO_AGENT_MAX_TIMEOUT", 0) > 0 || _env_int(c, "VARDEKO_AGENT_TIMEOUT", 0) > 0;
  s.AGENT_MAX_TIMEOUT_ORIGIN = std::string(from_env ? ORIGIN_ENVIRONMENT : ORIGIN_DEFAULT);
  return s;
}

std::optional<long long> parse_duration_seconds(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string text = _lower(_trim(*raw));
  if (text.empty()) return std::nullopt;
  long long factor = 1;
  switch (text.back()) {
    case 's': factor = 1; text.pop_back(); break;
    case 'm': factor = 60; text.pop_back(); break;
    case 'h': factor = 3600; text.pop_back(); break;
    default: break;
  }
  if (text.empty()) return std::nullopt;
  long long amount = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    int digit = ch - '0';
    // Amounts past the 64-bit range are not durations anyone means.
    if (amount > (LLONG_MAX - digit) / 10) return std::nullopt;
    amount = amount * 10 + digit;
  }
  if (amount == 0) return std::nullopt;
  if (amount > LLONG_MAX / factor) return std::nullopt;
  return amount * factor;
}

std::string format_duration(long long seconds) {
  if (seconds > 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds > 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

bool valid_idle_timeout(long long seconds) { return MIN_IDLE_TIMEOUT <= seconds && seconds <= MAX_IDLE_TIMEOUT; }
bool valid_max_timeout(long long seconds) { return MIN_MAX_TIMEOUT <= seconds && seconds <= MAX_MAX_TIMEOUT; }

}  // namespace vardeko::config
