#pragma once
// The `daemon` group of the command tree with its `run` command.
namespace CLI {
class App;
}

namespace vardeko::daemon {

// Declares the group "daemon" (no options of its own) with "run" (no
// arguments, no options), whose handler is daemon_run.
void add_commands(CLI::App& root);

}  // namespace vardeko::daemon
