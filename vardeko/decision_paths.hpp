#pragma once
// Where a request is decided: the decision node of a context and the
// decision-registry partition of a context and node.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "vardeko/access/records.hpp"

namespace vardeko::decision_paths {

// A group message: the group's node (empty when it has none). Otherwise the
// user's active node.
std::string decision_node(const access::AuthContext& ctx);

// "account" (always empty), "channel", "bot", "principal" and "node", in this order.
nlohmann::ordered_json partition(const access::AuthContext& ctx, std::string_view node = {});

}  // namespace vardeko::decision_paths
