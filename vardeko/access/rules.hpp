#pragma once
// The access rules that the node registry and the access registry itself ask:
// a person's grant on a bot, the live re-check of a context, which nodes a
// context may use, and the small read-only questions on loaded access data
// they are made of. Data arguments are documents as _load returns them;
// functions that take data never touch the file.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/nodes/nodes.hpp"

namespace vardeko::access {

// The member `key` of an access-document object, or nullptr (also for a
// missing or non-object value).
const nlohmann::ordered_json* _at(const nlohmann::ordered_json* object, std::string_view key);

// A user id as the access data keys it: a number in decimal, a text as it is.
std::string _id_text(const UserId& user_id);

// --- Questions on loaded data ----------------------------------------------------

// The user's access generation on the bot; 0 when none is recorded.
long long _generation(const nlohmann::ordered_json& data, const UserId& user_id, std::string_view profile);
// Denied on the bot; everyone is, while the access file cannot be read safely.
bool _denied(const nlohmann::ordered_json& data, const UserId& user_id, std::string_view profile);
// Paused on the bot.
bool _paused(const nlohmann::ordered_json& data, const UserId& user_id, std::string_view profile);

struct MembersOptions {
  std::string channel{"telegram"};
  // Already loaded data of the channel; nullptr loads it.
  const nlohmann::ordered_json* data = nullptr;
};
// Whether members of the bot may use it: always on Telegram (members are
// switched per user by pauses) unless the data is unreadable; elsewhere the
// bot's member switch, else the installation's multi-user switch.
bool members_enabled(std::string_view profile = config::DEFAULT_PROFILE, const MembersOptions& options = {});

// --- Grants and contexts ------------------------------------------------------------

struct GrantOptions {
  std::string channel{"telegram"};
};
// The person's grant record on the bot, loaded anew; none when the person is
// not registered, disabled, denied or (on Telegram) paused there.
std::optional<nlohmann::ordered_json> _profile_grant(const UserId& user_id,
                                                     std::string_view profile = config::DEFAULT_PROFILE,
                                                     const GrantOptions& options = {});

// A principal with the root file layout for the older single-bot owner, when
// the bot settings store is in force for the profile; none otherwise.
std::optional<state::Principal> _legacy_catalog_principal(long long user_id, std::string_view profile);

// The older single-bot owner's context: the default profile, the stored
// owner id, not denied, paused or disabled, and no grant for the profile.
std::optional<AuthContext> _legacy_from_data(const nlohmann::ordered_json& data, long long user_id,
                                             std::optional<long long> owner_id, std::string_view profile);

// The context of a private Telegram message from the sender's grant (or the
// older owner path); none when the sender may not be served.
std::optional<AuthContext> _authorize_id(const nlohmann::ordered_json& data, long long user_id,
                                         std::optional<long long> owner_id, std::string_view profile);

// The sender of a private message as authorization sees it. An id the
// message did not carry as a whole number (absent, a text, a flag) is none.
struct SenderIdentity {
  std::string chat_type{};
  std::optional<long long> chat_id{};
  std::optional<long long> from_id{};
};

struct AuthorizeOptions {
  std::string profile{config::DEFAULT_PROFILE};
};

// The context under which the sender of a private Telegram message is served
// by the bot profile, from one fresh read of the Telegram access file; none
// for any refusal (a group chat, ids that are not one positive user, a bad
// profile slug, no grant, denied, paused, disabled, members shut out).
std::optional<AuthContext> authorize(const SenderIdentity& update, std::optional<long long> owner_id,
                                     const AuthorizeOptions& options = {});

// Why a private sender was refused: "user-paused" when paused on the bot,
// "not-owner" otherwise. `owner_id` is not looked at.
std::string deny_reason(const SenderIdentity& update, std::optional<long long> owner_id,
                        const AuthorizeOptions& options = {});

// The older single-bot owner's context from a fresh read of the Telegram
// access file.
std::optional<AuthContext> _legacy_owner_context(long long user_id, std::optional<long long> owner_id,
                                                 const AuthorizeOptions& options = {});

// Whether the context still holds against its channel's access file, loaded
// anew: the same group seat, grant role or fresh private authorization, and
// the same access generation where the channel keeps one.
bool context_authorized(const AuthContext& ctx, std::optional<long long> owner_id = std::nullopt);

// --- Node reach ----------------------------------------------------------------------

// The nodes an all-nodes grant covers: this Mac's own routable nodes, in
// registry order. The registry is read anew unless the caller passes the one
// it already holds, so one decision sees one registry.
nodes::NodeMap eligible_nodes(const nodes::Registry* registry = nullptr);

// Whether the context may work on `node`; `registry` as for eligible_nodes.
bool node_allowed(const AuthContext& ctx, std::string_view node, const nodes::Registry* registry = nullptr);

// What one context may see of a registry.
struct NodeReach {
  bool everything = false;                     // the whole registry
  std::optional<std::set<std::string>> eligible{};  // an all-nodes grant: these names
  std::vector<std::string> nodes{};            // the grant's node list
  bool wildcard = false;                       // "*" listed
  bool share_wildcard = false;                 // "*" listed on an owner grant
  // Whether an entry named `name`, shared through `row_uuid` when that is
  // non-empty, is visible.
  bool admits(std::string_view name, const std::optional<std::string>& row_uuid) const;
};
NodeReach _node_reach(const AuthContext& ctx, const nodes::Registry* registry = nullptr);

// The share record id of a registry value: its `row_uuid` member when it has
// one, none otherwise.
template <typename NodeValue>
std::optional<std::string> _row_uuid_of(const NodeValue& value) {
  if constexpr (requires { value.row_uuid.has_value(); *value.row_uuid; }) {
    if (!value.row_uuid) return std::nullopt;
    return std::string(*value.row_uuid);
  } else if constexpr (requires { std::string(value.row_uuid); }) {
    return std::string(value.row_uuid);
  } else {
    return std::nullopt;
  }
}

// The entries of `registry` (node id -> any value) the context may see, in
// the registry's order; `source`, when given, is the node registry an
// all-nodes grant is measured against instead of reading it anew.
template <typename NodeValue>
std::vector<std::pair<std::string, NodeValue>> allowed_nodes(
    const AuthContext& ctx, const std::vector<std::pair<std::string, NodeValue>>& registry,
    const nodes::Registry* source = nullptr) {
  NodeReach reach = _node_reach(ctx, source);
  if (reach.everything) return registry;
  std::vector<std::pair<std::string, NodeValue>> kept;
  for (const auto& entry : registry) {
    if (reach.admits(entry.first, _row_uuid_of(entry.second))) kept.push_back(entry);
  }
  return kept;
}

}  // namespace vardeko::access
