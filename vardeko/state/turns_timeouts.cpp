#include "vardeko/state/turns_timeouts.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_bridge.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

// A whole number from the store; true and false are not taken for 1 and 0.
std::optional<long long> store_seconds(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

std::optional<long long> read_timeout(std::string_view key, std::string_view name, std::string_view kind,
                                      const Principal* principal) {
  if (auto stored = _store_read(principal, key)) return store_seconds(*stored);
  return _read_timeout_seconds(name, kind, principal);
}

void write_timeout(std::string_view key, std::string_view name, long long seconds, const Principal* principal) {
  if (_store_write(principal, key, nlohmann::json(seconds))) return;
  _atomic_write(_timeout_file(name, principal), std::to_string(seconds));
}

}  // namespace

std::vector<fs::path> _timeout_paths(std::string_view name, const Principal* principal) {
  fs::path own = _timeout_file(name, principal);
  fs::path installation = config::STATE_DIR() / std::string(name);
  if (own == installation) return {own};
  return {own, installation};
}

std::optional<long long> _read_timeout_seconds(std::string_view name, std::string_view kind,
                                               const Principal* principal) {
  bool (*in_range)(long long) = kind == "idle" ? config::valid_idle_timeout : config::valid_max_timeout;
  for (const fs::path& path : _timeout_paths(name, principal)) {
    // Missing, unreadable and non-UTF-8 files alike hold nothing usable.
    std::optional<std::string> text = platform::files::read_text_or_none(path);
    if (!text) continue;
    std::optional<long long> seconds = config::parse_duration_seconds(config::_trim(*text));
    if (seconds && in_range(*seconds)) return seconds;
  }
  return std::nullopt;
}

std::optional<long long> read_idle_timeout(const Principal* principal) {
  return read_timeout(IDLE_TIMEOUT_KEY, IDLE_TIMEOUT_NAME, "idle", principal);
}

std::optional<long long> read_max_timeout(const Principal* principal) {
  return read_timeout(MAX_TIMEOUT_KEY, MAX_TIMEOUT_NAME, "max", principal);
}

void write_idle_timeout(long long seconds, const Principal* principal) {
  write_timeout(IDLE_TIMEOUT_KEY, IDLE_TIMEOUT_NAME, seconds, principal);
}

void write_max_timeout(long long seconds, const Principal* principal) {
  write_timeout(MAX_TIMEOUT_KEY, MAX_TIMEOUT_NAME, seconds, principal);
}

long long current_idle_timeout(const Principal* principal) {
  return read_idle_timeout(principal).value_or(config::AGENT_IDLE_TIMEOUT());
}

long long current_max_timeout(const Principal* principal) {
  return read_max_timeout(principal).value_or(config::AGENT_MAX_TIMEOUT());
}

std::pair<long long, long long> resolved_timeouts(const Principal* principal) {
  long long idle = current_idle_timeout(principal);
  long long maximum = current_max_timeout(principal);
  // The ceiling wins: an idle limit above it could never be reached.
  if (idle > maximum) idle = maximum;
  return {idle, maximum};
}

std::string max_timeout_origin(const Principal* principal) {
  if (_store_resolved(principal, MAX_TIMEOUT_KEY)) {
    return bot_settings::max_timeout_origin(principal->profile, principal->actor_id());
  }
  if (read_max_timeout(principal)) return "legacy_unknown";
  return config::timeouts().AGENT_MAX_TIMEOUT_ORIGIN;
}

std::string max_timeout_policy_text(const Principal* principal) {
  long long seconds = current_max_timeout(principal);
  std::string head = config::format_duration(seconds) + " (" + std::to_string(seconds) + "s)";
  std::string origin = max_timeout_origin(principal);
  if (origin == "default") return head + " legacy fallback; no default limit with continuous support";
  if (origin == "legacy_unknown") return head + "; stored limit, unknown origin (kept finite)";
  return head + "; " + origin + " limit";
}

}  // namespace vardeko::state
