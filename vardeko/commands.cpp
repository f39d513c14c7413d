#include "vardeko/commands.hpp"

#include <mutex>

#include "vardeko/cli.hpp"
#include "vardeko/cli_auth.hpp"
#include "vardeko/command_tree/tree.hpp"

namespace vardeko::commands {

void declare_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    cli_auth::install_handlers();
    cli::add_commands(command_tree::declare_tree);
    // The daemon group and the service commands are declared here, between
    // the root's own groups and the groups attached last.
    cli::add_commands(command_tree::attach_last_groups);
  });
}

}  // namespace vardeko::commands
