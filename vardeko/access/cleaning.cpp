#include "vardeko/access/cleaning.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/nodes/nodes.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;

// A value that is not a map, or an empty one, stands for an empty map.
Json _map_or_empty(const Json* value) {
  if (value && value->is_object()) return *value;
  return Json::object();
}

std::string _text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Positive integers (not booleans) of a stored list, in order, each once.
Json _positive_ids(const Json& record, const char* key) {
  Json ids = Json::array();
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return ids;
  for (const Json& item : *it) {
    bool positive = item.is_number_unsigned() ? item.get<unsigned long long>() > 0
                    : item.is_number_integer() ? item.get<long long>() > 0
                                               : false;
    if (!positive) continue;
    bool seen = false;
    for (const Json& kept : ids) seen = seen || kept == item;
    if (!seen) ids.push_back(item);
  }
  return ids;
}

Json _clean_group(const Json& record) {
  auto enabled = record.find("enabled");
  auto chime = record.find("chime");
  std::string chime_text = chime != record.end() && chime->is_string() ? chime->get<std::string>() : "";
  if (chime_text != "normal" && chime_text != "quiet" && chime_text != "off") chime_text = "normal";
  Json group = Json::object();
  group["profile"] = _text_or_empty(record, "profile");
  group["enabled"] = !(enabled != record.end() && enabled->is_boolean() && !enabled->get<bool>());
  group["label"] = _text_or_empty(record, "label");
  group["members"] = _positive_ids(record, "members");
  group["ignore_bots"] = _positive_ids(record, "ignore_bots");
  group["node"] = _text_or_empty(record, "node");
  group["chime"] = chime_text;
  return group;
}

}  // namespace

bool _group_key(std::string_view key) {
  if (key.size() < 2 || key[0] != '-' || key[1] < '1' || key[1] > '9') return false;
  for (char ch : key.substr(2)) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

Json _clean_groups(const Json& raw) {
  Json groups = Json::object();
  if (!raw.is_object()) return groups;
  for (const auto& [key, record] : raw.items()) {
    if (!record.is_object() || !_group_key(key)) continue;
    groups[key] = _clean_group(record);
  }
  return groups;
}

bool _survives_a_home_change(std::string_view node) {
  return node == "*" || node.starts_with("share:");
}

Json _without_named_node_grants(const Json& users) {
  Json result = Json::object();
  for (const auto& [user_id, record] : users.items()) {
    Json profiles = Json::object();
    auto stored = record.is_object() ? record.find("profiles") : record.end();
    if (stored != record.end() && stored->is_object()) {
      for (const auto& [slug, grant] : stored->items()) {
        if (!grant.is_object()) {
          profiles[slug] = grant;
          continue;
        }
        Json copy = grant;
        if (copy.contains("all_nodes")) copy["all_nodes"] = false;
        Json nodes = Json::array();
        auto listed = grant.find("nodes");
        if (listed != grant.end() && listed->is_array()) {
          for (const Json& node : *listed) {
            if (node.is_string() && _survives_a_home_change(node.get_ref<const std::string&>())) {
              nodes.push_back(node);
            }
          }
        }
        copy["nodes"] = std::move(nodes);
        profiles[slug] = std::move(copy);
      }
    }
    Json copy = record.is_object() ? record : Json::object();
    copy["profiles"] = std::move(profiles);
    result[user_id] = std::move(copy);
  }
  return result;
}

Json _lock_groups(const Json& groups) {
  Json result = Json::object();
  for (const auto& [key, record] : groups.items()) {
    Json copy = record;
    if (copy.is_object()) {
      copy["enabled"] = false;
      copy["node"] = "";
    }
    result[key] = std::move(copy);
  }
  return result;
}

Json _for_this_tarnix(const Json& users, std::optional<std::string> granted_home, const HomeParts& parts) {
  std::optional<std::string> current = nodes::tarnix_home();
  Json result = Json::object();
  Json groups = _map_or_empty(parts.groups);
  if (!current || !granted_home || *granted_home == *current) {
    result["users"] = users;
    std::optional<std::string> home = current ? current : granted_home;
    result["tarnix_home"] = home ? Json(*home) : Json(nullptr);
    result["groups"] = std::move(groups);
  } else {
    result["users"] = _without_named_node_grants(users);
    result["tarnix_home"] = *current;
    result["groups"] = _lock_groups(groups);
  }
  result["profile_denials"] = _map_or_empty(parts.profile_denials);
  result["profile_members"] = _map_or_empty(parts.profile_members);
  return result;
}

}  // namespace vardeko::access
