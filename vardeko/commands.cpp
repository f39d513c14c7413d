#include "vardeko/commands.hpp"

#include <mutex>

#include "vardeko/cli.hpp"
#include "vardeko/cli_video.hpp"
#include "vardeko/steer/command.hpp"

namespace vardeko::commands {

void declare_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    cli::add_commands(cli::add_inspect_video);
    cli::add_commands(steer::add_commands);
  });
}

}  // namespace vardeko::commands
