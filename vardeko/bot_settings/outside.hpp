#pragma once
// The facts a settings change is judged against that live outside the bot's
// settings file: the installation owner, the bot's people and, when a change
// names a start node, the nodes a start node may name. One settings operation
// reads them once into a snapshot that every check inside it shares; outside
// an operation the same readers go to the sources directly.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/nodes/nodes.hpp"

namespace vardeko::bot_settings {

// The outside facts of one settings operation on one bot. Made once, never
// changed: copies share the people and the node map.
struct Outside {
  std::string profile{};
  // The owner's chat id; none when none is stored or the secret store failed.
  std::optional<long long> owner{};
  // The bot's people as the member list gives them (one map per person);
  // null only when the node lookup failed.
  std::shared_ptr<const std::vector<nlohmann::ordered_json>> grants{};
  // The nodes a start node may name; null unless a node lookup was made and
  // succeeded.
  std::shared_ptr<const nodes::NodeMap> nodes{};
  // A node lookup was made for this snapshot (whether or not it succeeded).
  bool nodes_ready = false;
  // That lookup failed.
  bool nodes_failed = false;
};

// Installs `snapshot` (null: none) as this thread's snapshot (_outside()) for
// the life of the object, keeping it alive meanwhile, and puts back exactly
// the one in force before when it ends.
class OutsideScope {
 public:
  explicit OutsideScope(std::shared_ptr<const Outside> snapshot);
  ~OutsideScope();
  OutsideScope(const OutsideScope&) = delete;
  OutsideScope& operator=(const OutsideScope&) = delete;

 private:
  std::shared_ptr<const Outside> snapshot_;
  const Outside* previous_;
};

// Whether a change list (any value) sets a start node: a list holding a map
// whose "key" is "start.node" and whose "op" is not "unset".
bool _needs_start_nodes(const nlohmann::ordered_json& changes);

// Reads the facts for `profile`: the owner, the eligible nodes when
// `changes` sets a start node (a failed lookup is recorded, not raised, and
// then the people are not read), and the people. Throws the not_ready
// SettingsError of _listed_users.
Outside _load_outside(std::string_view profile, const nlohmann::ordered_json& changes);

// The guard around one settings operation on `profile`: reuses a snapshot of
// the same profile already in force (reading nothing), else loads one with
// _load_outside (its error leaves nothing installed) and installs it until
// the guard ends, when the earlier value comes back. `changes` (null for
// none) decides whether nodes are read.
class LookupsReady {
 public:
  LookupsReady(std::string_view profile, const nlohmann::ordered_json& changes);
  ~LookupsReady() = default;
  LookupsReady(const LookupsReady&) = delete;
  LookupsReady& operator=(const LookupsReady&) = delete;

 private:
  std::optional<OutsideScope> scope_;
};
using _lookups_ready = LookupsReady;

// The owner's chat id from the secret store; none on any failure.
std::optional<long long> _read_owner_id();

// The owner as a settings operation on `profile` knows it: the snapshot's
// owner when a snapshot of that profile is in force, else read afresh.
std::optional<long long> _known_owner(std::string_view profile);

// The bot's people (the "users" rows of the member list) with `owner` as the
// owner id. Any failure becomes SettingsError not_ready "Bot users cannot be
// read." with the failure nested.
std::vector<nlohmann::ordered_json> _listed_users(std::string_view profile, std::optional<long long> owner);

// The bot's people with the owner read afresh.
std::vector<nlohmann::ordered_json> access_list(std::string_view profile);

// The bot's people: a copy of the snapshot's when a snapshot of this profile
// holding people is in force, else access_list.
std::vector<nlohmann::ordered_json> _grants(std::string_view profile);

// The nodes a start node may name: the snapshot's own map when the snapshot
// made a node lookup (SettingsError invalid_value "Choose a registered local
// node." when that lookup failed), else the eligible nodes read afresh (any
// failure: the same refusal, nothing nested).
std::shared_ptr<const nodes::NodeMap> _start_node_registry();

// The access registry's revision for the contract's change check; "unknown"
// when it cannot be had. The whole Telegram registry: `profile` does not
// narrow it.
std::string _access_revision(std::string_view profile);

}  // namespace vardeko::bot_settings
