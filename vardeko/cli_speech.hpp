#pragma once
// Speech commands (providers and text-to-speech).
namespace CLI {
class App;
}

namespace vardeko::cli_speech {

// Declares the "speech" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void speech_group(CLI::App& root);

}  // namespace vardeko::cli_speech
