#include "vardeko/bot_api_group.hpp"

#include "vardeko/command_tree/declare.hpp"

namespace vardeko::bot_api_server {

void bot_api_group(CLI::App& root) { command_tree::unavailable_group(root, "bot-api", "The local Bot API server."); }

}  // namespace vardeko::bot_api_server
