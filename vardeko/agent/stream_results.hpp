#pragma once
// What a finished run's terminal event says: the reply, the session id under
// which the conversation goes on, whether the turn completed, and the token
// usage of the session's context. One rule per harness.
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_events.hpp"
#include "vardeko/agent/stream_outcome.hpp"

namespace vardeko::agent {

struct ParseResult {
  std::string reply{};                     // trimmed; "" when the event carries none
  std::optional<std::string> session_id{};
  bool ok = false;
  bool operator==(const ParseResult&) const = default;
};

// Reply, session id and success of a terminal event. The harness names
// "grok", "orv", "codex" and "opencode" have rows of their own; every other
// name is read like "claude". Reply and id fields that are not text read as
// absent.
ParseResult _parse_result(const Event& event, std::string_view harness);

// The usage record of a terminal event; none when the event is none, no
// mapping, or carries nothing usable.
std::optional<Usage> usage_from_event(const Event* event, std::string_view harness);

// True when a run on a resumed session ended cleanly but answered nothing:
// no timeout, exit status 0 or none, an ok result with an empty reply, nothing
// relayed and no tool seen. Never for codex, never for a fresh session.
bool _resume_swallowed(const Outcome& outcome, std::optional<std::string_view> session_id,
                       std::string_view harness);

}  // namespace vardeko::agent
