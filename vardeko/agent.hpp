#pragma once
// The outcome of one agent turn as the callers of the agent module see it.
#include <optional>
#include <string>
#include <vector>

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

// One agent turn's outcome. Never changed in place: a caller that needs other
// values makes a copy with those fields replaced.
struct AgentResult {
  std::string reply{};
  std::optional<std::string> session_id{};
  bool ok = false;
  std::vector<std::string> relayed{};  // texts already shown in the chat during the turn
  std::optional<Usage> usage{};
  std::optional<Interruption> interruption{};  // set on a failed Codex turn
  bool prompt_sent = false;                    // the prompt reached the harness process
  bool operator==(const AgentResult&) const = default;
};

}  // namespace vardeko::agent
