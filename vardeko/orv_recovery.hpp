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

// Relaunches by the bridge allowed per turn, the first launch not counted.
inline constexpr int MAX_COMPATIBILITY_LAUNCHES = 3;
// Time kept back from a run's deadline for the bridge's own clean-up, and
// the least deadline worth giving a run.
inline constexpr double CLEANUP_RESERVE_SECONDS = 10.0;
inline constexpr long long FLOOR_DEADLINE_MS = 1000;
// The user text of every relaunch.
inline constexpr std::string_view CONTINUATION_PROMPT =
    "Continue the unfinished current request from the durable session state. Do not repeat completed tool calls. "
    "Return the final answer when the request is complete.";
inline constexpr std::string_view RESUME_OR_NEW = "Send \u201Ccontinue\u201D to resume, or /new to start again.";
inline constexpr std::string_view RESUME_AFTER_REVIEW =
    "Send \u201Ccontinue\u201D after you review the last result, or /new to start again.";
inline constexpr std::string_view NOT_RESUMED = "This thread will not resume.";
inline constexpr std::string_view PREVIOUS_CONTINUES =
    "This result was not saved. The next message continues the previous thread.";
inline constexpr std::string_view THIS_CONTINUES = "The next message continues this thread.";
// The stop replies of a logical turn.
inline constexpr std::string_view ADVERTISED_STOP_REPLY =
    "ORV did not finish this turn. The next message continues this thread.";
inline constexpr std::string_view UNSAFE_REPLY =
    "ORV stopped before it could confirm a safe continuation. I did not relaunch it. "
    "Send \u201Ccontinue\u201D after you review the last result, or /new to start again.";
inline constexpr std::string_view DEADLINE_REPLY =
    "ORV saved the session, but the turn reached its time limit before another safe continuation could start. "
    "Send \u201Ccontinue\u201D to resume, or /new to start again.";
inline constexpr std::string_view EXHAUSTED_REPLY =
    "ORV saved the session but could not finish after three safe continuation attempts. "
    "Send \u201Ccontinue\u201D to resume, or /new to start again.";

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

// The deadline of one runtime launch in whole milliseconds: the time left
// less the clean-up reserve, never below the floor unless less than the
// floor is left, and never negative.
long long deadline_ms(double remaining_seconds);

// Whether a relaunch may still start with this much time left (more than
// 11 seconds, and a deadline above the floor).
bool continuation_launch_allowed(double remaining_seconds);

// Whether a capability document (or its "capabilities" member) advertises
// continuous owner turns with explicit limits.
bool continuous_capability(const nlohmann::ordered_json& document);

// A "turn.error" event with the code "needs_continuation".
bool is_needs_continuation(const nlohmann::ordered_json* event);

// The final reply of a turn whose session may not resume: the resume advice
// replaced by the closing sentence (or that sentence alone for a stop reply).
std::string recovery_delivery_reply(const std::string& reply, bool resumable, bool previous_continues);

}  // namespace vardeko::orv_recovery
