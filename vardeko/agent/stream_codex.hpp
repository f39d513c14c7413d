#pragma once
// A codex turn that did not end cleanly: its error parts, the chat reply that
// says how far it got, the turn's result with its interruption record, and
// the recovery brief that opens the lane's next codex turn.
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_events.hpp"
#include "vardeko/agent/stream_outcome.hpp"
#include "vardeko/apierrors/usage_limit.hpp"

namespace vardeko::agent {

using UsageLimit = apierrors::UsageLimit;

// The (code, message) of a codex error value; "" for a part that cannot be read.
struct ErrorParts {
  std::string code{};
  std::string message{};
  bool operator==(const ErrorParts&) const = default;
};

// A text trimmed; "" for anything else (nullptr included).
std::string _string_field(const Event* value);
// A text: ("", the text unchanged). A mapping: the first non-empty of
// codex_error_info, code, type, and its message. Anything else: ("", "").
ErrorParts _error_usage_parts(const Event* error);
// The error parts of a "turn.failed" event's `error`, else of a merged
// `vardeko_failed_error`; ("", "") otherwise.
ErrorParts _codex_failed_parts(const Event* event);
// "cleanup_handle" or "missing_thread" when the standard error shows a
// tool-session cleanup error, else none.
std::optional<std::string> _cleanup_label(std::optional<std::string_view> stderr_text);
// The fixed chat reply of a failed codex turn.
std::string _codex_owner_reply(std::string_view kind, std::string_view work, bool cleanup);
// The failed turn's result (ok false, with its interruption record); logs
// one "codex terminal" line.
AgentResult _codex_failure_result(const Outcome& outcome, std::optional<std::string> session_id,
                                  std::string_view kind);
// The result of a codex turn stopped by a usage limit; logs one line.
AgentResult _codex_usage_result(const Outcome& outcome, std::optional<std::string> session_id,
                                const UsageLimit& evidence);
// The brief for the lane's saved interruption record ({"outcome", "work"});
// "" when there is no valid record.
std::string recovery_brief(const Event* record);

}  // namespace vardeko::agent
