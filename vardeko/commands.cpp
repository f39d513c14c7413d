#include "vardeko/commands.hpp"

#include <mutex>

#include "vardeko/bridge/bridge.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/cli_service.hpp"
#include "vardeko/cli_status.hpp"
#include "vardeko/cli_update.hpp"
#include "vardeko/daemon/command.hpp"
#include "vardeko/cli_video.hpp"
#include "vardeko/steer/command.hpp"

namespace vardeko::commands {

void declare_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    cli::add_commands(steer::add_commands);
    cli::add_commands(cli::add_daemon_status_command);
    cli::add_commands(cli::add_service_commands);
    cli::add_commands(cli::add_update_commands);
    cli::add_commands(daemon::add_commands);
    // The daemon builds its Telegram bot runners through the channel registry.
    bridge::install_runner_maker();
    cli::add_commands(cli::add_inspect_video);
  });
}

}  // namespace vardeko::commands
