#pragma once
// The bot settings operations' commands.
namespace CLI {
class App;
}

namespace vardeko::bot_settings {

// Declares the "bot-settings" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void bot_settings_group(CLI::App& root);

}  // namespace vardeko::bot_settings
