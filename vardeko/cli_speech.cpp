#include "vardeko/cli_speech.hpp"

#include "vardeko/command_tree/declare.hpp"

namespace vardeko::cli_speech {

void speech_group(CLI::App& root) { command_tree::unavailable_group(root, "speech", "Speech providers and text-to-speech."); }

}  // namespace vardeko::cli_speech
