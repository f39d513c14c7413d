#pragma once
// The people of one Telegram bot as its owner manages them: who holds a grant
// on the bot (the installation owner included), in what state, with which
// nodes, and the nodes that can be granted.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/errors.hpp"
#include "vardeko/nodes/nodes.hpp"

namespace vardeko::bot_access {

inline constexpr std::string_view INVALID_PROFILE_MESSAGE = "Select a valid bot profile.";
inline constexpr std::string_view ACCESS_INVALID_MESSAGE =
    "Access data cannot be read safely. Repair it before changing users.";

// A refusal of the member operations: a stable machine code and the complete
// sentence for the person (also the error's text).
class AccessError : public ValueError {
 public:
  AccessError(std::string code, const std::string& message) : ValueError(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// Refuses (invalid_profile) a profile that is not a valid bot profile slug.
void _profile(std::string_view profile);

// The access registry read strictly; a file that cannot be read safely is
// refused with access_invalid. A missing file reads as a registry without
// users.
nlohmann::ordered_json _read();

// The nodes that can be granted, by name, in the node registry's order.
nodes::NodeMap _grantable_nodes();

// The bot's member list: {"users": rows, "members_enabled", "members_override":
// true, "nodes": [{"id", "label"}...]}. Each row holds "user_id", "name",
// "username", "role", "state", "nodes", "implicit", "enabled", "all_nodes".
// The installation owner (`owner_id`) gets an implicit row on the default bot
// unless a grant of theirs on it lists them already or they are denied there.
// Owners come first, then rows by folded name, then by numeric id.
nlohmann::ordered_json list_users(std::string_view profile, std::optional<long long> owner_id = std::nullopt);

}  // namespace vardeko::bot_access
