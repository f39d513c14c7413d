#pragma once
// The toolset an orv turn runs with: "coding" unless the decision model
// assigned to "orv.toolset" picks "chat", "web" or "ops".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/qim_effort.hpp"

namespace vardeko::orv_toolset {

struct PickOptions {
  std::string harness{};
  bool group = false;
};

std::string pick(std::string_view text, const std::vector<qim_effort::Row>& recent, const PickOptions& options);

// (text, recent rows) -> the decision model's label; throws when the decision fails.
using Decider = std::function<std::string(std::string_view text, const std::vector<qim_effort::Row>& recent)>;
// Returns the decider it replaced; an empty one removes it.
Decider install_decider(Decider decider);

}  // namespace vardeko::orv_toolset
