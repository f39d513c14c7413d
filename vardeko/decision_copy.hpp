#pragma once
// Which decision model, if any, is assigned to a decision function for a
// message. The decision package answers through an installed lookup; without
// one nothing is assigned.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/access/records.hpp"

namespace vardeko::decision_copy {

struct Assignment {
  bool readable = false;
  bool assigned = false;
  std::optional<std::string> model_id{};
  std::optional<std::string> name{};
  std::optional<std::string> auth{};
  bool key_missing = false;
  bool operator==(const Assignment&) const = default;
};

// (function id, decision node, partition) -> the assignment there.
using AssignmentLookup =
    std::function<Assignment(std::string_view function_id, const std::string& node, const nlohmann::ordered_json& partition)>;

// With a context: the decision node and partition come from it.
Assignment assignment_for(std::string_view function_id, const access::AuthContext* ctx);

// Installs the lookup the decision package provides; an empty one removes it.
// Returns the lookup it replaced.
AssignmentLookup install_assignment_lookup(AssignmentLookup lookup);

}  // namespace vardeko::decision_copy
