#pragma once
// Judging the terminal event of an orv turn: whether it reports a completed
// turn, and whether its relay proof shows that the reply was already relayed.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::orv_completion {

// Cap on the relayed blocks entered in the relay digest.
inline constexpr long long MAX_RELAY_BLOCKS = 4096;

// True exactly when `type` is "turn.completed", `finishReason` is absent, null
// or "end_turn", and `vardeko_completion_status` is absent or "complete".
bool terminal_ok(const nlohmann::ordered_json& event);

// True when the event's `vardeko_orv_relay_proof` shows that `reply` (already
// redacted) is what the last `count` relayed texts delivered.
bool covered_by_relay(const nlohmann::ordered_json& event, std::string_view reply,
                      const std::vector<std::string>& relayed);

}  // namespace vardeko::orv_completion
