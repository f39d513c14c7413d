#pragma once
// The agent module's log line: one line on standard error, secrets masked.
#include <string_view>

namespace vardeko::agent {

// Writes "[vardeko.agent] " and the message, with bot tokens and the other
// secrets of relayed text masked (_redact_secrets), as one line on standard
// error, flushed at once. Never throws: a failed write loses the line only.
void _log(std::string_view message);

}  // namespace vardeko::agent
