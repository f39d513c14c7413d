#pragma once
// The access facts of a running turn, handed to the agent's child processes
// in one environment variable, so that a child calling the bridge back is
// held to the access of the person the turn works for, and loses it the
// moment that person does.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/access/records.hpp"

namespace vardeko::access {

// The variables a turn's child gets for `ctx`: none for no context or a
// context of another channel than Telegram; else TURN_ACCESS_ENV holding the
// context's eight carried fields as one compact, key-sorted, ASCII-only JSON
// object, byte-identical for equal facts.
std::map<std::string, std::string> turn_send_env(const AuthContext* ctx);
inline std::map<std::string, std::string> turn_send_env(const std::optional<AuthContext>& ctx) {
  return turn_send_env(ctx ? &*ctx : nullptr);
}

// The context that `raw` records; channel "telegram", no principal, message,
// reply or note. Throws ValueError ("invalid turn access metadata", "invalid
// private turn access metadata", "invalid group turn access metadata", or the
// reader's message for text that is not JSON) and AccessDataError for an
// object with a repeated key.
AuthContext _parse_turn_access(std::string_view raw);

// The turn's context from the environment when it still holds against the
// access file; none when the variable is unset, unusable or stale.
std::optional<AuthContext> turn_access_context();

// True outside a turn (variable unset); inside one, whether the turn's
// context still holds.
bool turn_send_authorized();

}  // namespace vardeko::access
