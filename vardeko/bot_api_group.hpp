#pragma once
// The local Bot API server's commands.
namespace CLI {
class App;
}

namespace vardeko::bot_api_server {

// Declares the "bot-api" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void bot_api_group(CLI::App& root);

}  // namespace vardeko::bot_api_server
