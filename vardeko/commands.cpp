#include "vardeko/commands.hpp"

#include <mutex>

#include "vardeko/bridge/bridge.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/cli_auth.hpp"
#include "vardeko/cli_service.hpp"
#include "vardeko/cli_status.hpp"
#include "vardeko/cli_update.hpp"
#include "vardeko/cli_video.hpp"
#include "vardeko/command_tree/declare.hpp"
#include "vardeko/command_tree/tree.hpp"
#include "vardeko/daemon/command.hpp"

namespace vardeko::commands {

void declare_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    cli_auth::install_handlers();
    command_tree::set_handler("inspect_video_command",
                              [](const command_tree::Args& args) { cli::inspect_video_command(args.text("path")); });
    cli::add_commands(command_tree::declare_tree);
    // The daemon group and the service commands stand between the root's own
    // groups and the groups attached last.
    cli::add_commands(daemon::add_commands);
    cli::add_commands(cli::add_daemon_status_command);
    cli::add_commands(cli::add_service_commands);
    cli::add_commands(cli::add_update_commands);
    cli::add_commands(command_tree::attach_last_groups);
    // The daemon builds its Telegram bot runners through the channel registry.
    bridge::install_runner_maker();
  });
}

}  // namespace vardeko::commands
