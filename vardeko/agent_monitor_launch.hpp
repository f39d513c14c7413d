#pragma once
// Background agent runs started from the command line.
namespace CLI {
class App;
}

namespace vardeko::agent_monitor_launch {

// Declares the "agent-run" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void register_cli(CLI::App& root);

}  // namespace vardeko::agent_monitor_launch
