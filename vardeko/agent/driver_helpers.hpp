#pragma once
// Helpers of the agent turn driver that the harness runs share: the stop of
// a harness child's process group, the elapsed-time text of the silence
// notice, and the orv recovery log line with its value filter.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/procs.hpp"

namespace vardeko::agent {

// Stops the child's whole process group with a grace of TURN_STOP_GRACE_S;
// a failure is logged ("failed to terminate agent process: ...") and never
// reaches the caller.
void _terminate(procs::Process& proc);

// Whole seconds (halves to even, never below 0) as "45s", "15m", "15m 30s",
// "1h", "1h 1m".
std::string _format_elapsed(double seconds);

// A value fit for the recovery log: an integer from 0 to 1000000, or a short
// identifier-like text without secret markers; none otherwise.
std::optional<std::string> _recovery_log_value(const nlohmann::ordered_json* value);

// The "label=value" fields the recovery log takes from an orv event.
std::vector<std::string> _recovery_log_fields(const nlohmann::ordered_json& event);

struct RecoveryLogOptions {
  std::optional<std::string> toolset{};
  std::optional<long long> attempt{};
  std::optional<std::string> session_id{};
};

// One "orv recovery owner=..." line for the owners "ORV-owned" and "Vardeko
// compatibility shim"; nothing for any other owner.
void _orv_recovery_log(std::string_view owner, const nlohmann::ordered_json* event,
                       const RecoveryLogOptions& options = {});

}  // namespace vardeko::agent
