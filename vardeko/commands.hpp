#pragma once
// The bridge's own commands, declared on the command-line root once before the
// program parses its arguments.

namespace vardeko::commands {

// Declares every command group of the program (once per process).
void declare_commands();

}  // namespace vardeko::commands
