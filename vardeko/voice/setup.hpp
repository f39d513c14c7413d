#pragma once
// Setting up local voice transcription: its tools, its model and its
// self-test, and turning it off for good.
#include <functional>
#include <string>
#include <string_view>

#include "vardeko/voice/errors.hpp"

namespace vardeko::voice_setup {

struct SetupOptions {
  bool install_missing = false;
  // Called once per progress line as the setup goes.
  std::function<void(const std::string&)> progress{};
};

struct SetupResult {
  double seconds = 0.0;     // the self-test's duration
  bool downloaded = false;  // the model was downloaded by this setup
};

// Saves the voice settings with transcription off. voice::VoiceError on failure.
void off();
// Sets up transcription with the default backend and model. voice::VoiceError
// on failure, after recording it as the last setup failure.
SetupResult setup(const SetupOptions& options = {});
// The wording shown to people for a voice failure's raw reason.
std::string public_failure(std::string_view reason);

}  // namespace vardeko::voice_setup
