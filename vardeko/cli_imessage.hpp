#pragma once
// The iMessage channel's commands (allow-list and unlock).
namespace CLI {
class App;
}

namespace vardeko::cli_imessage {

// Declares the "imessage" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void imessage_group(CLI::App& root);

}  // namespace vardeko::cli_imessage
