#pragma once
// Time limits of agent turns: built-in values, the bounds people may set, the
// installation's values with where they came from, and duration text.
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

inline constexpr long long DEFAULT_MAX_TIMEOUT = 10800;
inline constexpr long long DEFAULT_IDLE_TIMEOUT = DEFAULT_MAX_TIMEOUT;
inline constexpr long long MIN_IDLE_TIMEOUT = 30;
inline constexpr long long MAX_IDLE_TIMEOUT = 86400;
inline constexpr long long MIN_MAX_TIMEOUT = 60;
inline constexpr long long MAX_MAX_TIMEOUT = 86400;
inline constexpr long long DEFAULT_TOOL_IDLE_CEILING = DEFAULT_MAX_TIMEOUT;
inline constexpr long long DEFAULT_CHILD_EXIT_GRACE = 2;
inline constexpr long long DEFAULT_SILENCE_NOTICE = 900;

inline constexpr std::string_view ORIGIN_ENVIRONMENT = "environment";
inline constexpr std::string_view ORIGIN_DEFAULT = "default";

struct TimeoutSettings {
  long long AGENT_IDLE_TIMEOUT, AGENT_TOOL_IDLE_CEILING, AGENT_CHILD_EXIT_GRACE, AGENT_SILENCE_NOTICE,
      AGENT_MAX_TIMEOUT;
  std::string AGENT_TOOL_IDLE_CEILING_ORIGIN, AGENT_MAX_TIMEOUT_ORIGIN;
};

TimeoutSettings _make_timeout_settings(const LoadContext& context);
inline const TimeoutSettings& timeouts() { return loaded<TimeoutSettings, _make_timeout_settings>(); }
inline long long AGENT_MAX_TIMEOUT() { return timeouts().AGENT_MAX_TIMEOUT; }
inline long long AGENT_IDLE_TIMEOUT() { return timeouts().AGENT_IDLE_TIMEOUT; }

// "90", "90s", "5m", "2H" -> seconds; none for anything else, zero included.
std::optional<long long> parse_duration_seconds(std::optional<std::string_view> raw);
// Whole hours as "2h", whole minutes as "90m", else seconds as "45s".
std::string format_duration(long long seconds);
bool valid_idle_timeout(long long seconds);
bool valid_max_timeout(long long seconds);

}  // namespace vardeko::config
