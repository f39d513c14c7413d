#pragma once
// The idle and maximum turn timeouts of each principal: the settings store
// when it serves the person, else the principal's own small files with the
// installation-wide files of the same names as fallback.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

inline constexpr std::string_view IDLE_TIMEOUT_KEY = "timeout.idle-seconds";
inline constexpr std::string_view MAX_TIMEOUT_KEY = "timeout.max-seconds";
inline constexpr std::string_view IDLE_TIMEOUT_NAME = "idle-timeout";
inline constexpr std::string_view MAX_TIMEOUT_NAME = "max-timeout";

// The value stored for the principal (none: the installation-wide files),
// or none when nothing valid is stored. Errors of the settings store reach
// the caller.
std::optional<long long> read_idle_timeout(const Principal* principal = nullptr);
std::optional<long long> read_max_timeout(const Principal* principal = nullptr);

// Stores a value for the principal: in the settings store when it takes it,
// else as the decimal number alone in the principal's file. No range test:
// callers test first, and readers ignore values out of range.
void write_idle_timeout(long long seconds, const Principal* principal = nullptr);
void write_max_timeout(long long seconds, const Principal* principal = nullptr);

// The stored value, else the installation's.
long long current_idle_timeout(const Principal* principal = nullptr);
long long current_max_timeout(const Principal* principal = nullptr);

// (idle, maximum) in force for a turn; the idle value never exceeds the maximum.
std::pair<long long, long long> resolved_timeouts(const Principal* principal = nullptr);

// Where the maximum comes from: the store's answer when it serves the
// principal, else "legacy_unknown" for a stored file value, else the
// installation's origin ("environment" or "default").
std::string max_timeout_origin(const Principal* principal = nullptr);

// The one-line explanation of the maximum, e.g. "1h (3600s); environment limit".
std::string max_timeout_policy_text(const Principal* principal = nullptr);

// The principal's file, then the installation-wide one (once when they are the same).
std::vector<std::filesystem::path> _timeout_paths(std::string_view name, const Principal* principal);

// The first value of the paths that parses as a duration and lies in the
// range of `kind` ("idle", else the maximum's range).
std::optional<long long> _read_timeout_seconds(std::string_view name, std::string_view kind,
                                               const Principal* principal);

}  // namespace vardeko::state
