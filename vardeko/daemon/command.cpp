#include "vardeko/daemon/command.hpp"

#include <CLI/CLI.hpp>

#include "vardeko/daemon/start.hpp"

namespace vardeko::daemon {

void add_commands(CLI::App& root) {
  CLI::App* group = root.add_subcommand("daemon", "Run the bridge daemon or show its status.");
  CLI::App* run = group->add_subcommand("run", "Run the bridge in the foreground.");
  run->callback([] { daemon_run(); });
}

}  // namespace vardeko::daemon
