#pragma once
// Members of a bot and user discovery.
namespace CLI {
class App;
}

namespace vardeko::bot_users {

// Declares the "bot-users" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void bot_users_group(CLI::App& root);

}  // namespace vardeko::bot_users
