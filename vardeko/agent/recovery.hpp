#pragma once
// The note that opens a codex turn after the lane's previous codex turn
// ended unsuccessfully.
#include <optional>
#include <string>

#include "vardeko/agent/records.hpp"

namespace vardeko::agent {

// The codex recovery brief for a stored interruption; empty unless its
// outcome is "uncertain", "model_capacity", "usage_limit" or
// "generic_failure" and its work state "not_started", "unknown" or "started".
std::string recovery_brief(const std::optional<Interruption>& record);

}  // namespace vardeko::agent
