#pragma once
// The credential protocol and batch upgrade commands.
namespace CLI {
class App;
}

namespace vardeko::cli_credentials {

// Declares the "credentials" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void credentials(CLI::App& root);

}  // namespace vardeko::cli_credentials
