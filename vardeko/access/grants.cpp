#include "vardeko/access/grants.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "vardeko/access/queries.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/migration.hpp"

namespace vardeko::access {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view WILDCARD_NODE_NEEDS_OWNER = "wildcard node grants require role=owner.";
constexpr std::string_view WILDCARD_THREAD_NEEDS_OWNER = "wildcard thread grants require role=owner.";
constexpr std::string_view ALL_NODES_GRANT =
    "This grant uses All nodes. Replace the grant before selecting individual nodes.";
constexpr std::string_view USER_DISABLED_NOTE = " The user is disabled, so the command stays blocked.";

Result _refused(std::string message) { return {false, std::move(message)}; }

// The user id key, or the refusal that carries the id check's message.
std::optional<std::string> _key_of(const UserId& user_id, std::string_view channel, Result& refusal) {
  try {
    return _normalize_id(user_id, {.channel = std::string(channel)});
  } catch (const ValueError& error) {
    refusal = _refused(error.what());
    return std::nullopt;
  }
}

Result _check_profile(std::string_view profile) { return validate_slug(profile, {.label = "Profile"}); }

// The member of an object, or nullptr (also when `object` is no object).
Json* _member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool _has_text(const Json& list, std::string_view text) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& item) {
           return item.is_string() && item.get_ref<const std::string&>() == text;
         });
}

// The list under `key`, made an empty list when missing.
Json& _list(Json& grant, std::string_view key) {
  Json& list = grant[std::string(key)];
  if (!list.is_array()) list = Json::array();
  return list;
}

// The user's entry, made with `label`, enabled and no grants when missing.
Json& _entry(Json& data, const std::string& key, const std::string& label) {
  Json& users = data["users"];
  if (!users.is_object()) users = Json::object();
  if (!users.contains(key)) users[key] = Json{{"label", label}, {"enabled", true}, {"profiles", Json::object()}};
  Json& entry = users[key];
  if (!_member(entry, "profiles") || !entry["profiles"].is_object()) entry["profiles"] = Json::object();
  return entry;
}

std::string _label_of(const Json& entry) {
  auto it = entry.find("label");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json _load_for(std::string_view channel) { return _load({.channel = std::string(channel)}); }
void _write_for(const Json& data, std::string_view channel) { _write(data, {.channel = std::string(channel)}); }

// The first refused thread name, or none when all pass.
std::optional<Result> _check_threads(const std::vector<std::string>& threads, bool owner) {
  for (const std::string& thread : threads) {
    if (thread == WILDCARD) {
      if (!owner) return _refused(std::string(WILDCARD_THREAD_NEEDS_OWNER));
      continue;
    }
    if (Result check = validate_slug(thread, {.label = "Thread"}); !check.ok) return check;
  }
  return std::nullopt;
}

}  // namespace

Json _grant(std::string_view role, const std::optional<std::vector<std::string>>& nodes,
            const std::optional<std::vector<std::string>>& threads) {
  Json grant = Json::object();
  grant["role"] = valid_role(role) ? std::string(role) : std::string("member");
  grant["nodes"] = nodes && !nodes->empty() ? Json(*nodes) : Json::array();
  grant["threads"] = threads && !threads->empty() ? Json(*threads) : Json::array({std::string(DEFAULT_THREAD)});
  return grant;
}

Result _ensure_owner(const UserId& user_id, const OwnerOptions& options) {
  Result refusal;
  std::optional<std::string> key = _key_of(user_id, options.channel, refusal);
  if (!key) return refusal;
  if (Result check = _check_profile(options.profile); !check.ok) return check;
  Json data = _load_for(options.channel);
  Json& entry = _entry(data, *key, options.label);
  std::string existing = _label_of(entry);
  entry["label"] = existing.empty() ? options.label : existing;
  entry["enabled"] = true;
  Json& profiles = entry["profiles"];
  if (!profiles.contains(options.profile)) {
    profiles[options.profile] = _grant("owner", std::vector<std::string>{"*"}, std::vector<std::string>{"*"});
  }
  if (options.channel == "telegram" && options.profile == config::DEFAULT_PROFILE) {
    // The key of a Telegram user is the canonical decimal text of its id.
    state::migrate_legacy_to_principal(state::Principal{std::stoll(*key), options.profile, "telegram", false});
  }
  _clear_denial(data, *key, options.profile);
  _write_for(data, options.channel);
  return {true, "owner " + *key + " is allowed on " + options.profile + "."};
}

Result _add_user(const UserId& user_id, const UserOptions& options) {
  Result refusal;
  std::optional<std::string> key = _key_of(user_id, options.channel, refusal);
  if (!key) return refusal;
  if (!valid_role(options.role)) {
    return _refused("role must be one of: " + std::string(VALID_ROLES[0]) + ", " + std::string(VALID_ROLES[1]));
  }
  if (Result check = _check_profile(options.profile); !check.ok) return check;
  const bool owner = options.role == "owner";
  for (const std::string& node : options.nodes.value_or(std::vector<std::string>{})) {
    if (node == WILDCARD) {
      if (!owner) return _refused(std::string(WILDCARD_NODE_NEEDS_OWNER));
      continue;
    }
    if (Result check = validate_node_name(node); !check.ok) return check;
  }
  if (auto failed = _check_threads(options.threads.value_or(std::vector<std::string>{}), owner)) return *failed;
  Json data = _load_for(options.channel);
  Json& entry = _entry(data, *key, "");
  std::string existing = _label_of(entry);
  entry["label"] = !options.label.empty() ? options.label : !existing.empty() ? existing : *key;
  entry["enabled"] = true;
  entry["profiles"][options.profile] =
      _grant(options.role, options.nodes.value_or(std::vector<std::string>{}), options.threads);
  _clear_denial(data, *key, options.profile);
  _write_for(data, options.channel);
  return {true, "allowed " + *key + " on " + options.profile + "."};
}

Result _grant_node(const UserId& user_id, const std::string& node, const GrantNodeOptions& options) {
  if (Result check = _check_profile(options.profile); !check.ok) return check;
  if (node != WILDCARD) {
    if (Result check = validate_node_name(node); !check.ok) return check;
  }
  Result refusal;
  std::optional<std::string> key = _key_of(user_id, options.channel, refusal);
  if (!key) return refusal;
  Json data = _load_for(options.channel);
  Json* entry = _member(data["users"], *key);
  if (entry == nullptr || !entry->is_object()) return _refused("no allowed user " + *key + ".");
  Json& profiles = (*entry)["profiles"];
  if (!profiles.is_object()) profiles = Json::object();
  if (!profiles.contains(options.profile) || !profiles[options.profile].is_object()) {
    profiles[options.profile] = _grant("member");
  }
  Json& grant = profiles[options.profile];
  const bool owner = grant.value("role", Json()) == Json("owner");
  if (node == WILDCARD && !owner) return _refused(std::string(WILDCARD_NODE_NEEDS_OWNER));
  if (grant.value("all_nodes", Json()) == Json(true)) return _refused(std::string(ALL_NODES_GRANT));
  Json& nodes = _list(grant, "nodes");
  if (!_has_text(nodes, node)) nodes.push_back(node);
  for (const std::string& thread : options.threads.value_or(std::vector<std::string>{})) {
    if (auto failed = _check_threads({thread}, owner)) return *failed;
    Json& threads = _list(grant, "threads");
    if (!_has_text(threads, thread)) threads.push_back(thread);
  }
  _write_for(data, options.channel);
  return {true, "granted " + *key + " access to " + node + "."};
}

Result _revoke_node(const UserId& user_id, const std::string& node, const ProfileOptions& options) {
  if (Result check = _check_profile(options.profile); !check.ok) return check;
  Result refusal;
  std::optional<std::string> key = _key_of(user_id, options.channel, refusal);
  if (!key) return refusal;
  Json data = _load_for(options.channel);
  Json* entry = _member(data["users"], *key);
  Json* profiles = entry == nullptr ? nullptr : _member(*entry, "profiles");
  Json* grant = profiles == nullptr ? nullptr : _member(*profiles, options.profile);
  if (grant == nullptr || !grant->is_object()) {
    return _refused("no grant for " + *key + " on " + options.profile + ".");
  }
  Json kept = Json::array();
  if (Json* nodes = _member(*grant, "nodes"); nodes != nullptr && nodes->is_array()) {
    for (const Json& item : *nodes) {
      if (!(item.is_string() && item.get_ref<const std::string&>() == node)) kept.push_back(item);
    }
  }
  (*grant)["nodes"] = std::move(kept);
  _write_for(data, options.channel);
  return {true, "revoked " + *key + " access to " + node + "."};
}

Result _set_rename(const UserId& user_id, bool allowed, const ProfileOptions& options) {
  if (Result check = _check_profile(options.profile); !check.ok) return check;
  Result refusal;
  std::optional<std::string> key = _key_of(user_id, options.channel, refusal);
  if (!key) return refusal;
  Json data = _load_for(options.channel);
  Json* entry = _member(data["users"], *key);
  if (entry == nullptr || !entry->is_object() || entry->empty()) return _refused("no allowed user " + *key + ".");
  Json* profiles = _member(*entry, "profiles");
  Json* grant = profiles == nullptr ? nullptr : _member(*profiles, options.profile);
  if (grant == nullptr || !grant->is_object()) {
    return _refused("no grant for " + *key + " on " + options.profile + ".");
  }
  if (grant->value("role", Json()) == Json("owner")) {
    if (allowed) return {true, *key + " is an owner of " + options.profile + " and can already rename it."};
    return _refused(*key + " is an owner of " + options.profile + ". Owner rename stays.");
  }
  (*grant)["rename"] = allowed;
  const bool disabled = entry->value("enabled", Json()) == Json(false);
  _write_for(data, options.channel);
  std::string message = "rename " + std::string(allowed ? "allowed" : "removed") + " for " + *key + " on " +
                        options.profile + ".";
  if (disabled) message += USER_DISABLED_NOTE;
  return {true, message};
}

Json list_users(const ListUsersOptions& options) {
  // Forms the path first: a bad channel name is the caller's error, which the
  // lenient load would turn into an empty list.
  access_file(options.channel);
  Json data = _load({.channel = options.channel});
  Json users = data.contains("users") && data["users"].is_object() ? data["users"] : Json::object();
  if (!options.profile) return users;
  Json kept = Json::object();
  for (auto& [key, entry] : users.items()) {
    const Json* profiles = entry.is_object() && entry.contains("profiles") ? &entry["profiles"] : nullptr;
    if (profiles != nullptr && profiles->is_object() && profiles->contains(*options.profile)) kept[key] = entry;
  }
  return kept;
}

Result _set_multi_user(bool enabled) {
  state::_atomic_write(config::state_paths().MULTI_USER_FILE, enabled ? "on\n" : "off\n");
  return Result{.ok = true};
}

}  // namespace vardeko::access
