#include "vardeko/commands.hpp"

#include <mutex>

#include "vardeko/bridge/bridge.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/steer/command.hpp"

namespace vardeko::commands {

void declare_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The daemon builds its Telegram bot runners through the channel registry.
    bridge::install_runner_maker();
    cli::add_commands(steer::add_commands);
  });
}

}  // namespace vardeko::commands
