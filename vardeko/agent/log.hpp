#pragma once
// The agent module's log line: one line on standard error, secrets masked.
#include <string_view>

namespace vardeko::agent {

// Writes "[vardeko.agent] " and the message, with bot tokens and other
// secrets masked, as one line on standard error, flushed at once.
void _log(std::string_view message);

}  // namespace vardeko::agent
