#include "vardeko/agent/monitor_launch.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "vardeko/command_tree/declare.hpp"

namespace vardeko::agent_monitor_launch {

namespace {

std::optional<std::string>& active() {
  thread_local std::optional<std::string> binding;
  return binding;
}

}  // namespace

std::map<std::string, std::string> environment() {
  if (!active()) return {};
  return {{"VARDEKO_AGENT_CONTROL", *active()}};
}

ScopedBinding::ScopedBinding(const nlohmann::ordered_json& binding) : previous_(active()) {
  active() = platform::json::dumps(binding, {.item_separator = ",", .key_separator = ":"});
}

ScopedBinding::~ScopedBinding() { active() = previous_; }

void register_cli(CLI::App& root) { command_tree::unavailable_group(root, "agent-run", "Background agent runs."); }

}  // namespace vardeko::agent_monitor_launch
