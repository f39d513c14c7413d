#include "vardeko/bot_access.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::bot_access {

namespace {

using Json = nlohmann::ordered_json;

// A member of `object` that is itself an object, or nullptr.
const Json* _object_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found != object.end() && found->is_object() ? &*found : nullptr;
}

std::string _text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return "";
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

Json _username(const Json* record) {
  if (record == nullptr) return nullptr;
  auto found = record->find("username");
  return found != record->end() && found->is_string() ? *found : Json(nullptr);
}

// "disabled", "paused" or "allowed".
std::string _state(const Json& data, const Json* record, const std::string& uid, std::string_view profile) {
  if (record != nullptr) {
    auto enabled = record->find("enabled");
    if (enabled != record->end() && *enabled == false) return "disabled";
  }
  if (access::_paused(data, uid, profile)) return "paused";
  return "allowed";
}

Json _row(const std::string& uid, std::string name, Json username, std::string role, const std::string& state,
          Json nodes, bool implicit, bool all_nodes) {
  Json row = Json::object();
  row["user_id"] = uid;
  row["name"] = std::move(name);
  row["username"] = std::move(username);
  row["role"] = std::move(role);
  row["state"] = state;
  row["nodes"] = std::move(nodes);
  row["implicit"] = implicit;
  row["enabled"] = state == "allowed";
  row["all_nodes"] = all_nodes;
  return row;
}

// Ids are decimal digits; anything else sorts last rather than failing.
unsigned long long _numeric_id(const std::string& uid) {
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
  if (error != std::errc() || end != uid.data() + uid.size()) return std::numeric_limits<unsigned long long>::max();
  return value;
}

}  // namespace

void _profile(std::string_view profile) {
  if (!access::validate_slug(profile).ok) throw AccessError("invalid_profile", std::string(INVALID_PROFILE_MESSAGE));
}

nlohmann::ordered_json _read() {
  try {
    return access::_load({.strict = true});
  } catch (const access::AccessDataError&) {
    throw AccessError("access_invalid", std::string(ACCESS_INVALID_MESSAGE));
  }
}

nodes::NodeMap _grantable_nodes() { return access::eligible_nodes(); }

nlohmann::ordered_json list_users(std::string_view profile, std::optional<long long> owner_id) {
  _profile(profile);
  Json data = _read();
  bool members = access::members_enabled(profile, {.data = &data});

  std::vector<Json> rows;
  static const Json kNoUsers = Json::object();
  const Json* users = _object_member(data, "users");
  for (const auto& [uid, record] : (users != nullptr ? *users : kNoUsers).items()) {
    const Json* profiles = _object_member(record, "profiles");
    const Json* grant = profiles != nullptr ? _object_member(*profiles, profile) : nullptr;
    if (grant == nullptr) continue;
    if (access::_denied(data, uid, profile)) continue;
    std::string label = _text_member(record, "label");
    Json nodes = Json::array();
    if (auto found = grant->find("nodes"); found != grant->end() && found->is_array()) nodes = *found;
    auto all = grant->find("all_nodes");
    rows.push_back(_row(uid, label.empty() ? uid : label, _username(record.is_object() ? &record : nullptr),
                        _text_member(*grant, "role"), _state(data, record.is_object() ? &record : nullptr, uid, profile),
                        std::move(nodes), false, all != grant->end() && *all == true));
  }

  if (owner_id && profile == config::DEFAULT_PROFILE) {
    std::string uid = std::to_string(*owner_id);
    const Json* record = users != nullptr ? _object_member(*users, uid) : nullptr;
    const Json* profiles = record != nullptr ? _object_member(*record, "profiles") : nullptr;
    bool granted = profiles != nullptr && profiles->contains(profile);
    if (!access::_denied(data, uid, profile) && !granted) {
      std::string label = record != nullptr ? _text_member(*record, "label") : "";
      rows.push_back(_row(uid, label.empty() ? "Owner" : label, _username(record), "owner",
                          _state(data, record, uid, profile), Json::array({"*"}), true, false));
    }
  }

  auto sort_key = [](const Json& row) {
    return std::make_tuple(row["role"] != "owner", platform::unicode::casefold(row["name"].get<std::string>()),
                           _numeric_id(row["user_id"].get<std::string>()));
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });

  nodes::NodeMap grantable = _grantable_nodes();
  std::stable_sort(grantable.begin(), grantable.end(), [](const auto& a, const auto& b) {
    return platform::unicode::casefold(a.first) < platform::unicode::casefold(b.first);
  });
  Json node_list = Json::array();
  for (const auto& entry : grantable) node_list.push_back(Json{{"id", entry.first}, {"label", entry.first}});

  Json result = Json::object();
  result["users"] = rows;
  result["members_enabled"] = members;
  result["members_override"] = true;
  result["nodes"] = std::move(node_list);
  return result;
}

}  // namespace vardeko::bot_access
