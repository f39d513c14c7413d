#pragma once
// Cleaning of every access document the bridge reads: group records get one
// fixed shape, and grants given under another desktop home are withdrawn, so
// that a node named alike under a new home is never reached by an old grant.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::access {

// The groups map with every entry that is not a map under a canonical
// negative chat id dropped, and each kept record reduced to its seven
// fields. Anything that is not a map gives an empty map.
nlohmann::ordered_json _clean_groups(const nlohmann::ordered_json& raw);

// The maps carried beside the users; nullptr stands for an absent map.
struct HomeParts {
  const nlohmann::ordered_json* groups = nullptr;
  const nlohmann::ordered_json* profile_denials = nullptr;
  const nlohmann::ordered_json* profile_members = nullptr;
};

// The keys "users", "tarnix_home", "groups", "profile_denials" and
// "profile_members" for the current desktop home: when the grants were given
// under another known home, named node grants are withdrawn and groups
// disabled and unseated. "tarnix_home" is null when no home is known at all.
nlohmann::ordered_json _for_this_tarnix(const nlohmann::ordered_json& users,
                                        std::optional<std::string> granted_home,
                                        const HomeParts& parts = {});

// The users map with every grant's named nodes dropped ("*" and "share:"
// entries stay) and every "all_nodes" cleared.
nlohmann::ordered_json _without_named_node_grants(const nlohmann::ordered_json& users);

// Whether a granted node name means the same under any desktop home.
bool _survives_a_home_change(std::string_view node);

// The groups map with every group disabled and seated on no node.
nlohmann::ordered_json _lock_groups(const nlohmann::ordered_json& groups);

// Whether `key` is the canonical decimal text of a negative integer.
bool _group_key(std::string_view key);

}  // namespace vardeko::access
