#pragma once
// Where the bridge's decisions are made: the decision node and partition of
// a message, and the decision registry document.
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/access/records.hpp"

namespace vardeko::decision_paths {

// The group's node for a group message, else the user's active node.
std::string decision_node(const access::AuthContext& ctx);
// {"account", "channel", "bot", "principal", "node"} of the message, in that order.
nlohmann::ordered_json partition(const access::AuthContext& ctx, const std::string& node = {});
// VARDEKO_DECISION_HOME, else decisions/config.json under the desktop
// product's home, else under the state folder. Need not exist.
std::filesystem::path registry_file();

}  // namespace vardeko::decision_paths
