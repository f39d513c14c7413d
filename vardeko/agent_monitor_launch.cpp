#include "vardeko/agent_monitor_launch.hpp"

#include "vardeko/command_tree/declare.hpp"

namespace vardeko::agent_monitor_launch {

void register_cli(CLI::App& root) { command_tree::unavailable_group(root, "agent-run", "Background agent runs."); }

}  // namespace vardeko::agent_monitor_launch
