#include "vardeko/voice/settings.hpp"

#include "vardeko/config/paths.hpp"

namespace vardeko::voice {

std::filesystem::path settings_path() { return config::STATE_DIR() / "voice.json"; }

}  // namespace vardeko::voice
