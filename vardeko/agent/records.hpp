#pragma once
// The records of the agent module: the outcome of one agent turn as its
// callers see it (AgentResult), the raw outcome of one harness child
// (Outcome), one tool call as shown in the chat (ToolRelayCall), how writing
// the prompt went (PromptSubmission), and the default-timeout marker of a run.
//
// Records are values: one that needs other values is made as a copy with
// those fields replaced; holders pass them on as const.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::agent {

// How a failed Codex turn ended ("uncertain", "model_capacity", "usage_limit",
// "generic_failure") and whether the agent had started to work ("not_started",
// "unknown", "started"). The conversation state keeps it per lane so the next
// Codex turn can open with a recovery note.
struct Interruption {
  std::string outcome{};
  std::string work{};
  bool operator==(const Interruption&) const = default;
};

// The context figures a harness reported at the end of a turn; each is set
// only when the harness reported it.
struct Usage {
  std::optional<long long> used{};    // tokens the session's context holds
  std::optional<long long> window{};  // the model's context window, in tokens
  std::optional<std::string> model{};
  std::optional<long long> turns{};
  bool empty() const { return !used && !window && !model && !turns; }
  bool operator==(const Usage&) const = default;
};

// One agent turn's outcome. `session_id` is the harness session the lane's
// next turn resumes; none when the turn left none.
struct AgentResult {
  std::string reply{};
  std::optional<std::string> session_id{};
  bool ok = false;
  std::vector<std::string> relayed{};  // texts already shown in the chat during the turn, in order
  std::optional<Usage> usage{};
  std::optional<Interruption> interruption{};  // set on a failed Codex turn
  bool prompt_sent = false;                    // the prompt reached the harness process
  bool operator==(const AgentResult&) const = default;
};

// The raw result of running one harness child.
struct Outcome {
  std::optional<int> returncode{};  // none when no exit status was obtained
  // The terminal event of the child's stream (one decoded JSON object).
  std::shared_ptr<const nlohmann::ordered_json> result_event{};
  std::string stderr_text{};  // everything the child wrote to standard error
  // None when the stream ended by itself; else why the consumer stopped it:
  // "absolute", "stall", "tool_stall", "child_exited", "provider_error",
  // "orv_protocol", "cancelled", ...
  std::optional<std::string> timed_out{};
  std::vector<std::string> relayed{};
  double elapsed_s = 0.0;
  bool saw_tools = false;
  bool saw_stdout = false;
  bool effectful = false;  // an item that changes things was seen
  bool prompt_sent = false;
};

// One tool call as shown in the chat.
struct ToolRelayCall {
  std::string name{};     // the tool's display name
  std::string summary{};  // a short summary of its input
  bool operator==(const ToolRelayCall&) const = default;
};

// How writing the prompt to a child's standard input went.
struct PromptSubmission {
  bool sent = false;       // the whole prompt was written
  bool timed_out = false;  // the submission deadline passed first
  // Seconds of the turn's maximum left after writing (never below 0); none
  // when the turn has no maximum.
  std::optional<double> remaining{};
  bool operator==(const PromptSubmission&) const = default;

  // The deadline had passed before writing began.
  static PromptSubmission deadline_passed() { return {.sent = false, .timed_out = true, .remaining = 0.0}; }
};

// "Use the configured maximum turn time": the default of a turn's
// `max_timeout`, distinct from every number and from an explicit none (a turn
// without a maximum).
struct DefaultTimeout {
  bool operator==(const DefaultTimeout&) const = default;
};
inline constexpr DefaultTimeout DEFAULT_TIMEOUT{};
using MaxTimeout = std::variant<DefaultTimeout, std::optional<double>>;

// The maximum turn time in force and where it came from. The marker takes
// the configured AGENT_MAX_TIMEOUT, read now, and its origin unless the
// caller named one; an explicit none (no maximum) stays none.
std::pair<std::optional<double>, std::optional<std::string>> resolve_max_timeout(
    const MaxTimeout& max_timeout, const std::optional<std::string>& origin);

}  // namespace vardeko::agent
