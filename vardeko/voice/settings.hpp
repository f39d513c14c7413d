#pragma once
// Where the voice settings live.
#include <filesystem>

namespace vardeko::voice {

// STATE_DIR/voice.json.
std::filesystem::path settings_path();

}  // namespace vardeko::voice
