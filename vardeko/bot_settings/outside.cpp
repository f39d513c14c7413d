#include "vardeko/bot_settings/outside.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "vardeko/access/queries.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/bot_access.hpp"
#include "vardeko/keychain.hpp"

namespace vardeko::bot_settings {

namespace {

constexpr std::string_view USERS_UNREADABLE = "Bot users cannot be read.";
constexpr std::string_view NO_LOCAL_NODE = "Choose a registered local node.";

// The snapshot in force when it belongs to `profile`.
const Outside* _snapshot_for(std::string_view profile) {
  const Outside* snapshot = _outside();
  return snapshot != nullptr && snapshot->profile == profile ? snapshot : nullptr;
}

}  // namespace

OutsideScope::OutsideScope(std::shared_ptr<const Outside> snapshot)
    : snapshot_(std::move(snapshot)), previous_(_outside()) {
  _outside() = snapshot_.get();
}

OutsideScope::~OutsideScope() { _outside() = previous_; }

bool _needs_start_nodes(const nlohmann::ordered_json& changes) {
  if (!changes.is_array()) return false;
  for (const auto& change : changes) {
    if (!change.is_object()) continue;
    auto op = change.find("op");
    if (op != change.end() && *op == "unset") continue;
    auto key = change.find("key");
    if (key != change.end() && *key == "start.node") return true;
  }
  return false;
}

Outside _load_outside(std::string_view profile, const nlohmann::ordered_json& changes) {
  Outside facts;
  facts.profile = std::string(profile);
  facts.owner = _read_owner_id();
  if (_needs_start_nodes(changes)) {
    facts.nodes_ready = true;
    try {
      facts.nodes = std::make_shared<const nodes::NodeMap>(access::eligible_nodes());
    } catch (const std::exception&) {
      // Recorded, not raised: only a change that really sets a start node
      // fails, when it asks for the nodes.
      facts.nodes_failed = true;
    }
  }
  if (!facts.nodes_failed) {
    facts.grants = std::make_shared<const std::vector<nlohmann::ordered_json>>(_listed_users(profile, facts.owner));
  }
  return facts;
}

LookupsReady::LookupsReady(std::string_view profile, const nlohmann::ordered_json& changes) {
  if (_snapshot_for(profile) != nullptr) return;
  // Loaded before anything is installed: a failure leaves the thread as it was.
  auto snapshot = std::make_shared<const Outside>(_load_outside(profile, changes));
  scope_.emplace(std::move(snapshot));
}

std::optional<long long> _read_owner_id() {
  try {
    return keychain::get_owner();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<long long> _known_owner(std::string_view profile) {
  if (const Outside* snapshot = _snapshot_for(profile)) return snapshot->owner;
  return _read_owner_id();
}

std::vector<nlohmann::ordered_json> _listed_users(std::string_view profile, std::optional<long long> owner) {
  nlohmann::ordered_json listed;
  try {
    listed = bot_access::list_users(profile, owner);
  } catch (...) {
    throw SettingsError("not_ready", std::string(USERS_UNREADABLE), nlohmann::ordered_json::object(),
                        std::current_exception());
  }
  std::vector<nlohmann::ordered_json> users;
  auto found = listed.is_object() ? listed.find("users") : listed.end();
  if (listed.is_object() && found != listed.end() && found->is_array()) {
    users.assign(found->begin(), found->end());
  }
  return users;
}

std::vector<nlohmann::ordered_json> access_list(std::string_view profile) {
  return _listed_users(profile, _read_owner_id());
}

std::vector<nlohmann::ordered_json> _grants(std::string_view profile) {
  const Outside* snapshot = _snapshot_for(profile);
  if (snapshot != nullptr && snapshot->grants) return *snapshot->grants;
  return access_list(profile);
}

std::shared_ptr<const nodes::NodeMap> _start_node_registry() {
  if (const Outside* snapshot = _outside(); snapshot != nullptr && snapshot->nodes_ready) {
    if (snapshot->nodes_failed || !snapshot->nodes) throw SettingsError("invalid_value", std::string(NO_LOCAL_NODE));
    return snapshot->nodes;
  }
  try {
    return std::make_shared<const nodes::NodeMap>(access::eligible_nodes());
  } catch (...) {
    // Deliberately without the cause: the person only learns that the name
    // cannot be used.
  }
  throw SettingsError("invalid_value", std::string(NO_LOCAL_NODE));
}

std::string _access_revision(std::string_view /*profile*/) {
  try {
    return access::revision();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace vardeko::bot_settings
