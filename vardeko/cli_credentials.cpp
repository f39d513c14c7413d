#include "vardeko/cli_credentials.hpp"

#include "vardeko/command_tree/declare.hpp"

namespace vardeko::cli_credentials {

void credentials(CLI::App& root) { command_tree::unavailable_group(root, "credentials", "Bot credentials and their upgrade."); }

}  // namespace vardeko::cli_credentials
