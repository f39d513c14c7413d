#include "vardeko/bot_users.hpp"

#include "vardeko/command_tree/declare.hpp"

namespace vardeko::bot_users {

void bot_users_group(CLI::App& root) { command_tree::unavailable_group(root, "bot-users", "Bot members and user discovery."); }

}  // namespace vardeko::bot_users
