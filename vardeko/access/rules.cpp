#include "vardeko/access/rules.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;


bool _listed(const Json* list, std::string_view text) {
  if (list == nullptr || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const Json& item) {
    return item.is_string() && item.get_ref<const std::string&>() == text;
  });
}

bool _is_false(const Json* value) { return value != nullptr && value->is_boolean() && !value->get<bool>(); }

// The user's record, or nullptr.
const Json* _user(const Json& data, const std::string& id) { return _at(_at(&data, "users"), id); }

std::vector<std::string> _text_items(const Json* list) {
  std::vector<std::string> items;
  if (list == nullptr || !list->is_array()) return items;
  for (const Json& item : *list) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

bool _contains(const std::vector<std::string>& items, std::string_view text) {
  return std::find(items.begin(), items.end(), text) != items.end();
}

bool _group_authorized(const Json& data, const AuthContext& ctx) {
  const Json* group = _at(_at(&data, "groups"), std::to_string(*ctx.group_chat_id));
  if (group == nullptr || !group->is_object() || group->empty() || !ctx.sender_id) return false;
  UserId sender = *ctx.sender_id;
  if (_denied(data, sender, ctx.profile) || _paused(data, sender, ctx.profile)) return false;
  if (_is_false(_at(_user(data, _id_text(sender)), "enabled"))) return false;
  const Json* enabled = _at(group, "enabled");
  if (enabled == nullptr || *enabled != Json(true)) return false;
  const Json* profile = _at(group, "profile");
  if (profile == nullptr || *profile != Json(ctx.profile)) return false;
  const Json* members = _at(group, "members");
  bool member = members != nullptr && members->is_array() &&
                std::any_of(members->begin(), members->end(), [&](const Json& id) {
                  return id.is_number_integer() && !id.is_boolean() && id == Json(*ctx.sender_id);
                });
  if (!member) return false;
  const Json* node = _at(group, "node");
  if (!ctx.group_node || node == nullptr || *node != Json(*ctx.group_node)) return false;
  return _generation(data, sender, ctx.profile) == ctx.access_generation;
}

}  // namespace

std::string _id_text(const UserId& user_id) {
  if (const auto* n = std::get_if<long long>(&user_id)) return std::to_string(*n);
  return std::get<std::string>(user_id);
}

long long _generation(const Json& data, const UserId& user_id, std::string_view profile) {
  const Json* value = _at(_at(_at(&data, "profile_revocations"), profile), _id_text(user_id));
  if (value == nullptr || !value->is_number_integer()) return 0;
  return value->get<long long>();
}

bool _denied(const Json& data, const UserId& user_id, std::string_view profile) {
  if (const Json* marker = _at(&data, "_invalid"); marker != nullptr && *marker == Json(true)) return true;
  return _listed(_at(_at(&data, "profile_denials"), profile), _id_text(user_id));
}

bool _paused(const Json& data, const UserId& user_id, std::string_view profile) {
  return _listed(_at(_at(&data, "profile_user_pauses"), profile), _id_text(user_id));
}

bool members_enabled(std::string_view profile, const MembersOptions& options) {
  Json loaded;
  const Json* data = options.data;
  if (data == nullptr) {
    loaded = _load({.channel = options.channel});
    data = &loaded;
  }
  if (const Json* marker = _at(data, "_invalid"); marker != nullptr && *marker == Json(true)) return false;
  if (options.channel == "telegram") return true;
  if (const Json* stored = _at(_at(data, "profile_members"), profile); stored != nullptr && stored->is_boolean()) {
    return stored->get<bool>();
  }
  return config::multi_user_enabled();
}

std::optional<Json> _profile_grant(const UserId& user_id, std::string_view profile, const GrantOptions& options) {
  Json data = _load({.channel = options.channel});
  if (_denied(data, user_id, profile)) return std::nullopt;
  if (options.channel == "telegram" && _paused(data, user_id, profile)) return std::nullopt;
  const Json* record = _user(data, _id_text(user_id));
  if (record == nullptr || !record->is_object() || record->empty()) return std::nullopt;
  if (_is_false(_at(record, "enabled"))) return std::nullopt;
  const Json* grant = _at(_at(record, "profiles"), profile);
  if (grant == nullptr || !grant->is_object()) return std::nullopt;
  return *grant;
}

std::optional<state::Principal> _legacy_catalog_principal(long long user_id, std::string_view profile) {
  bool active = true;  // a store that fails to answer is taken as in force
  try {
    active = state::catalog_store_active(profile);
  } catch (const std::exception&) {
  }
  if (!active) return std::nullopt;
  return state::Principal{user_id, std::string(profile), "telegram", true};
}

std::optional<AuthContext> _legacy_from_data(const Json& data, long long user_id,
                                             std::optional<long long> owner_id, std::string_view profile) {
  const Json* record = _user(data, std::to_string(user_id));
  if (profile != config::DEFAULT_PROFILE || !owner_id || user_id != *owner_id) return std::nullopt;
  if (_denied(data, user_id, profile) || _paused(data, user_id, profile)) return std::nullopt;
  if (_is_false(_at(record, "enabled"))) return std::nullopt;
  if (_at(_at(record, "profiles"), profile) != nullptr) return std::nullopt;
  return AuthContext{.user_id = user_id,
                     .profile = std::string(profile),
                     .role = "owner",
                     .principal = _legacy_catalog_principal(user_id, profile),
                     .legacy = true,
                     .access_generation = _generation(data, user_id, profile)};
}

std::optional<AuthContext> _authorize_id(const Json& data, long long user_id, std::optional<long long> owner_id,
                                         std::string_view profile) {
  if (_denied(data, user_id, profile) || _paused(data, user_id, profile)) return std::nullopt;
  const Json* record = _user(data, std::to_string(user_id));
  if (_is_false(_at(record, "enabled"))) return std::nullopt;
  // An empty or non-record entry is no grant; the older owner path then
  // refuses too, since the profile is listed.
  const Json* grant = _at(_at(record, "profiles"), profile);
  if (grant == nullptr || !grant->is_object() || grant->empty()) {
    return _legacy_from_data(data, user_id, owner_id, profile);
  }
  const Json* role_value = _at(grant, "role");
  std::string role = role_value != nullptr && role_value->is_string() ? role_value->get<std::string>() : "";
  if (role == "member" && !members_enabled(profile, {.channel = "telegram", .data = &data})) return std::nullopt;
  return AuthContext{.user_id = user_id,
                     .profile = std::string(profile),
                     .role = role,
                     .principal = state::Principal{user_id, std::string(profile), "telegram", false},
                     .legacy = false,
                     .access_generation = _generation(data, user_id, profile)};
}

std::optional<AuthContext> authorize(const SenderIdentity& update, std::optional<long long> owner_id,
                                     const AuthorizeOptions& options) {
  // Nothing is read for a message that cannot pass whatever the file says.
  if (!validate_slug(options.profile, {.label = "Profile"}).ok) return std::nullopt;
  if (update.chat_type != "private") return std::nullopt;
  if (!update.chat_id || !update.from_id) return std::nullopt;
  if (*update.chat_id <= 0 || *update.from_id <= 0 || *update.chat_id != *update.from_id) return std::nullopt;
  Json data = _load({.channel = "telegram"});
  return _authorize_id(data, *update.from_id, owner_id, options.profile);
}

std::string deny_reason(const SenderIdentity& update, std::optional<long long> /*owner_id*/,
                        const AuthorizeOptions& options) {
  Json data = _load({.channel = "telegram"});
  UserId sender = update.from_id ? UserId(*update.from_id) : UserId(std::string());
  return _paused(data, sender, options.profile) ? "user-paused" : "not-owner";
}

std::optional<AuthContext> _legacy_owner_context(long long user_id, std::optional<long long> owner_id,
                                                 const AuthorizeOptions& options) {
  return _legacy_from_data(_load({.channel = "telegram"}), user_id, owner_id, options.profile);
}

bool context_authorized(const AuthContext& ctx, std::optional<long long> owner_id) {
  Json data = _load({.channel = ctx.channel});
  if (ctx.group_chat_id) return _group_authorized(data, ctx);
  if (ctx.channel != "telegram") {
    std::optional<Json> grant = _profile_grant(ctx.user_id, ctx.profile, {.channel = ctx.channel});
    const Json* role = grant ? _at(&*grant, "role") : nullptr;
    return role != nullptr && *role == Json(ctx.role);
  }
  const auto* user_id = std::get_if<long long>(&ctx.user_id);
  if (user_id == nullptr || *user_id <= 0) return false;
  std::optional<long long> owner = owner_id ? owner_id : ctx.legacy ? std::optional<long long>(*user_id) : std::nullopt;
  std::optional<AuthContext> fresh = _authorize_id(data, *user_id, owner, ctx.profile);
  return fresh && fresh->role == ctx.role && fresh->legacy == ctx.legacy &&
         fresh->access_generation == ctx.access_generation;
}

nodes::NodeMap eligible_nodes(const nodes::Registry* registry) {
  std::optional<nodes::Registry> read;
  if (registry == nullptr) registry = &read.emplace(nodes::read_registry());
  nodes::NodeMap eligible;
  for (const auto& [id, node] : registry->nodes) {
    if (node.shared || (node.row_uuid && !node.row_uuid->empty()) || !node.routable()) continue;
    eligible.emplace_back(id, node);
  }
  return eligible;
}

namespace {

std::set<std::string> _eligible_names(const nodes::Registry* registry) {
  std::set<std::string> names;
  for (const auto& entry : eligible_nodes(registry)) names.insert(entry.first);
  return names;
}

bool _all_nodes(const std::optional<Json>& grant) {
  const Json* all = grant ? _at(&*grant, "all_nodes") : nullptr;
  return all != nullptr && *all == Json(true);
}

}  // namespace

bool node_allowed(const AuthContext& ctx, std::string_view node, const nodes::Registry* registry) {
  if (ctx.group_node) return node == *ctx.group_node;
  if (ctx.legacy && ctx.channel == "telegram") return context_authorized(ctx);
  std::optional<Json> grant = _profile_grant(ctx.user_id, ctx.profile, {.channel = ctx.channel});
  if (_all_nodes(grant) && ctx.channel == "telegram") return _eligible_names(registry).count(std::string(node)) > 0;
  std::vector<std::string> listed = _text_items(grant ? _at(&*grant, "nodes") : nullptr);
  return _contains(listed, "*") || _contains(listed, node);
}

NodeReach _node_reach(const AuthContext& ctx, const nodes::Registry* registry) {
  NodeReach reach;
  if (ctx.legacy && ctx.channel == "telegram") {
    reach.everything = context_authorized(ctx);
    return reach;
  }
  std::optional<Json> grant = _profile_grant(ctx.user_id, ctx.profile, {.channel = ctx.channel});
  if (_all_nodes(grant) && ctx.channel == "telegram") {
    reach.eligible = _eligible_names(registry);
    return reach;
  }
  reach.nodes = _text_items(grant ? _at(&*grant, "nodes") : nullptr);
  reach.wildcard = _contains(reach.nodes, "*");
  const Json* role = grant ? _at(&*grant, "role") : nullptr;
  reach.share_wildcard = reach.wildcard && role != nullptr && *role == Json("owner");
  return reach;
}

bool NodeReach::admits(std::string_view name, const std::optional<std::string>& row_uuid) const {
  if (everything) return true;
  if (eligible) return eligible->count(std::string(name)) > 0;
  if (row_uuid && !row_uuid->empty()) return share_wildcard || _contains(nodes, "share:" + *row_uuid);
  return wildcard || _contains(nodes, name);
}

const nlohmann::ordered_json* _at(const nlohmann::ordered_json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &*it;
}

}  // namespace vardeko::access
