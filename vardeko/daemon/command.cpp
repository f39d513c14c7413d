#include "vardeko/daemon/command.hpp"

#include <CLI/CLI.hpp>

#include "vardeko/cli_status.hpp"
#include "vardeko/daemon/start.hpp"

namespace vardeko::daemon {

void add_commands(CLI::App& root) {
  CLI::App* run = cli::daemon_group(root).add_subcommand("run", "Run the bridge in the foreground.");
  run->callback([] { daemon_run(); });
}

}  // namespace vardeko::daemon
