#pragma once
// Logical-turn recovery of the agent runtime orv, as far as the reader of an
// orv event stream needs it: what a session start advertises about
// continuing a turn, whether a stop event permits continuing on another
// session, and the status note shown while the runtime continues by itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::orv_recovery {

// "Continuing safely…" (one ellipsis character).
inline constexpr std::string_view CONTINUATION_STATUS = "Continuing safely\u2026";

// `advertised`: the runtime mentioned logical-turn recovery at all; `owned`:
// it continues logical turns itself.
struct Capability {
  bool advertised = false;
  bool owned = false;
  bool operator==(const Capability&) const = default;
};

// The session on which the bridge may continue the logical turn.
struct CompatibilityRequest {
  std::string session_id{};
  bool operator==(const CompatibilityRequest&) const = default;
};

// What a "session.started" event advertises ("logicalTurnRecovery" at its top
// level, else under "capabilities").
Capability capability(const nlohmann::ordered_json& event);

struct CompatibilityOptions {
  bool capability_advertised = false;
  std::optional<std::string> started_session_id{};
  std::optional<std::vector<std::string>> abandoned_session_ids{};
};

// A request to continue on the event's active session (else its own) when
// the stop event permits a safe continuation; none otherwise.
std::optional<CompatibilityRequest> compatibility_request(const nlohmann::ordered_json* event,
                                                          const CompatibilityOptions& options);

}  // namespace vardeko::orv_recovery
