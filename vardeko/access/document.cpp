#include "vardeko/access/document.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "vardeko/access/cleaning.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;

[[noreturn]] void bad() { throw AccessDataError(); }

void require(bool rule) {
  if (!rule) bad();
}

// The value under `key`, or nullptr when the key is absent.
const Json* _get(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool _is_slug(const Json& value) {
  return value.is_string() && validate_slug(value.get_ref<const std::string&>()).ok;
}
bool _is_slug(const std::string& key) { return validate_slug(key).ok; }

bool _positive_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<unsigned long long>() > 0;
  return value.is_number_integer() && value.get<long long>() > 0;
}

bool _non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<long long>() >= 0;
}

// An absent list counts as empty; a present one must be a list whose items
// all pass `item_ok`.
template <typename Pred>
void _require_list(const Json* list, Pred item_ok) {
  if (list == nullptr) return;
  require(list->is_array());
  for (const Json& item : *list) require(item_ok(item));
}

// An absent map counts as empty; a present one must be a map.
const Json& _map_or_absent(const Json* value) {
  static const Json empty = Json::object();
  if (value == nullptr) return empty;
  require(value->is_object());
  return *value;
}

bool _non_empty_text(const Json& item) { return item.is_string() && !item.get_ref<const std::string&>().empty(); }

Json _validate_user(const std::string& user_id, const Json& record, std::string_view channel) {
  require(_valid_id_text(user_id, channel) && record.is_object());
  if (const Json* enabled = _get(record, "enabled")) require(enabled->is_boolean());
  if (const Json* label = _get(record, "label")) require(label->is_string());
  if (const Json* username = _get(record, "username")) require(username->is_null() || username->is_string());
  for (const auto& [slug, grant] : _map_or_absent(_get(record, "profiles")).items()) {
    require(_is_slug(slug) && grant.is_object());
    const Json* role = _get(grant, "role");
    require(role != nullptr && role->is_string() && valid_role(role->get_ref<const std::string&>()));
    const Json* all_nodes = _get(grant, "all_nodes");
    const Json* nodes = _get(grant, "nodes");
    if (all_nodes != nullptr) require(all_nodes->is_boolean());
    if (all_nodes != nullptr && all_nodes->get<bool>() && nodes != nullptr && nodes->is_array()) {
      require(nodes->empty());
    }
    _require_list(nodes, _non_empty_text);
    _require_list(_get(grant, "threads"), _non_empty_text);
  }
  Json normalised = record;
  if (!normalised.contains("label")) normalised["label"] = "";
  if (!normalised.contains("enabled")) normalised["enabled"] = true;
  if (!normalised.contains("profiles")) normalised["profiles"] = Json::object();
  return normalised;
}

void _validate_groups(const Json* groups) {
  for (const auto& [key, group] : _map_or_absent(groups).items()) {
    require(_group_key(key) && group.is_object());
    const Json* profile = _get(group, "profile");
    require(profile != nullptr && _is_slug(*profile));
    const Json* node = _get(group, "node");
    require(node != nullptr && node->is_string());
    _require_list(_get(group, "members"), _positive_integer);
    _require_list(_get(group, "ignore_bots"), _positive_integer);
    if (const Json* enabled = _get(group, "enabled")) require(enabled->is_boolean());
  }
}

void _validate_receipt(const std::string& key, const Json& receipt, std::string_view channel) {
  static const std::set<std::string> plain{"session_id", "profile", "user_id", "expires_at", "result"};
  static const std::set<std::string> with_nodes{"session_id", "profile", "user_id", "expires_at",
                                                "result",     "all_nodes", "nodes"};
  require(!key.empty() && receipt.is_object());
  std::set<std::string> keys;
  for (const auto& [name, value] : receipt.items()) keys.insert(name);
  require(keys == plain || keys == with_nodes);
  require(receipt["session_id"] == Json(key) && _is_slug(receipt["profile"]));
  require(_valid_id_string(receipt["user_id"], channel));
  const Json& expires = receipt["expires_at"];
  require(expires.is_number() && std::isfinite(expires.get<double>()));
  if (const Json* all_nodes = _get(receipt, "all_nodes")) {
    require(all_nodes->is_boolean());
    const Json& nodes = receipt["nodes"];
    require(nodes.is_array());
    for (const Json& node : nodes) require(node.is_string());
    if (all_nodes->get<bool>()) require(nodes.empty());
  }
  Json expected = Json::object();
  expected["profile"] = receipt["profile"];
  expected["user_id"] = receipt["user_id"];
  const Json& result = receipt["result"];
  require(result.is_object() && result.size() == 2 && result.contains("profile") &&
          result.contains("user_id") && result["profile"] == expected["profile"] &&
          result["user_id"] == expected["user_id"]);
}

// A Telegram document of version 1 knew only the per-bot members switch: a
// member of a bot whose switch is off becomes a paused user of that bot.
void _pause_switched_off_members(const Json& users, const Json& members_switch, Json& pauses) {
  std::optional<bool> installation;
  for (const auto& [user_id, record] : users.items()) {
    for (const auto& [slug, grant] : record["profiles"].items()) {
      if (!grant.is_object() || grant.value("role", Json()) != Json("member")) continue;
      bool enabled;
      if (const Json* stored = _get(members_switch, slug.c_str())) {
        enabled = stored->get<bool>();
      } else {
        if (!installation) installation = config::multi_user_enabled();
        enabled = *installation;
      }
      if (enabled) continue;
      Json& list = pauses[slug];
      if (!list.is_array()) list = Json::array();
      bool present = false;
      for (const Json& id : list) present = present || id == Json(user_id);
      if (!present) list.push_back(user_id);
    }
  }
}

}  // namespace

bool _is_integer(const Json& value) { return value.is_number_integer(); }

bool _valid_id_text(std::string_view text, std::string_view channel) {
  if (text.empty()) return false;
  if (channel != "telegram") return true;
  if (text[0] < '1' || text[0] > '9') return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

bool _valid_id_string(const Json& value, std::string_view channel) {
  return value.is_string() && _valid_id_text(value.get_ref<const std::string&>(), channel);
}

Json _default_data(std::string_view channel) {
  Json data = _for_this_tarnix(Json::object(), std::nullopt);
  if (channel == "telegram") {
    data["telegram_access_version"] = 2;
    data["profile_user_pauses"] = Json::object();
  }
  return data;
}

Json _unique_object(platform::json::Members&& pairs) {
  Json object = Json::object();
  for (auto& [key, value] : pairs) {
    if (object.contains(key)) bad();
    object.emplace(std::move(key), std::move(value));
  }
  return object;
}

Json _validate_data(const Json& data, std::string_view channel) {
  require(data.is_object());
  const Json* users_in = _get(data, "users");
  require(users_in != nullptr && users_in->is_object());
  const Json* home = _get(data, "tarnix_home");
  if (home != nullptr) require(home->is_string());

  Json users = Json::object();
  for (const auto& [user_id, record] : users_in->items()) {
    users[user_id] = _validate_user(user_id, record, channel);
  }

  const Json* groups = _get(data, "groups");
  _validate_groups(groups);

  const Json* denials = _get(data, "profile_denials");
  const Json* members_switch = _get(data, "profile_members");
  for (const Json* map : {denials, members_switch}) {
    for (const auto& [slug, value] : _map_or_absent(map).items()) require(_is_slug(slug));
  }
  for (const auto& [slug, ids] : _map_or_absent(denials).items()) {
    _require_list(&ids, [&](const Json& id) { return _valid_id_string(id, channel); });
  }
  for (const auto& [slug, value] : _map_or_absent(members_switch).items()) require(value.is_boolean());

  const Json* pauses = _get(data, "profile_user_pauses");
  for (const auto& [slug, ids] : _map_or_absent(pauses).items()) {
    require(_is_slug(slug));
    _require_list(&ids, [&](const Json& id) { return _valid_id_string(id, channel); });
  }

  const Json* version_in = _get(data, "telegram_access_version");
  long long version = 1;
  if (version_in != nullptr) {
    require(_is_integer(*version_in) && (*version_in == 1 || *version_in == 2));
    version = version_in->get<long long>();
  }

  const Json* receipts = _get(data, "discovery_receipts");
  for (const auto& [key, receipt] : _map_or_absent(receipts).items()) _validate_receipt(key, receipt, channel);

  const Json* revocations = _get(data, "profile_revocations");
  for (const auto& [slug, generations] : _map_or_absent(revocations).items()) {
    require(_is_slug(slug) && generations.is_object());
    for (const auto& [user_id, generation] : generations.items()) {
      require(_valid_id_text(user_id, channel) && _non_negative_integer(generation));
    }
  }

  Json result = data;
  std::optional<std::string> granted_home;
  if (home != nullptr && !home->get_ref<const std::string&>().empty()) granted_home = home->get<std::string>();
  Json cleaned_groups = _clean_groups(groups != nullptr ? *groups : Json::object());
  Json adjusted = _for_this_tarnix(users, granted_home,
                                   {.groups = &cleaned_groups,
                                    .profile_denials = denials,
                                    .profile_members = members_switch});
  for (auto& [key, value] : adjusted.items()) result[key] = std::move(value);
  result["discovery_receipts"] = receipts != nullptr ? *receipts : Json::object();
  result["profile_revocations"] = revocations != nullptr ? *revocations : Json::object();

  if (channel == "telegram") {
    Json pauses_out = pauses != nullptr ? *pauses : Json::object();
    if (version < 2) {
      _pause_switched_off_members(users, _map_or_absent(members_switch), pauses_out);
    }
    result["profile_user_pauses"] = std::move(pauses_out);
    result["telegram_access_version"] = 2;
  }
  return result;
}

}  // namespace vardeko::access
