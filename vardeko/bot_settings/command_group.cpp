#include "vardeko/bot_settings/command_group.hpp"

#include "vardeko/command_tree/declare.hpp"

namespace vardeko::bot_settings {

void bot_settings_group(CLI::App& root) { command_tree::unavailable_group(root, "bot-settings", "Bot settings."); }

}  // namespace vardeko::bot_settings
