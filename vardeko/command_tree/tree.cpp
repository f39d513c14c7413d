#include "vardeko/command_tree/tree.hpp"

#include <CLI/CLI.hpp>

#include "vardeko/agent/monitor_launch.hpp"
#include "vardeko/bot_api_group.hpp"
#include "vardeko/bot_settings/command_group.hpp"
#include "vardeko/bot_users.hpp"
#include "vardeko/cli_credentials.hpp"
#include "vardeko/cli_imessage.hpp"
#include "vardeko/cli_speech.hpp"

namespace vardeko::command_tree {

void attach_first_groups(CLI::App& root) {
  cli_imessage::imessage_group(root);
  bot_users::bot_users_group(root);
  bot_settings::bot_settings_group(root);
  bot_api_server::bot_api_group(root);
  agent_monitor_launch::register_cli(root);
}

void declare_tree(CLI::App& root) {
  attach_first_groups(root);
  declare_first_groups(root);
  declare_addon_groups(root);
  declare_settings_groups(root);
  declare_admin_groups(root);
}

void attach_last_groups(CLI::App& root) {
  cli_credentials::credentials(root);
  cli_speech::speech_group(root);
}

}  // namespace vardeko::command_tree
