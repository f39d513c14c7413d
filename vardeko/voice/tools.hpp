#pragma once
// Which executable the bridge starts for each of its media tools: an
// environment override decides alone; else the path voice setup saved in the
// state folder's "voice-tools.json", the search path, then the two Homebrew
// command folders.
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::voice_tools {

inline constexpr std::string_view TOOLS_FILE_NAME = "voice-tools.json";

// The absolute path of an executable regular file for "ffmpeg", "ffprobe" or
// "whisper-cli", or none; ValueError "unsupported voice tool: <name>" for any
// other name. `override` names the environment variable that overrides it.
std::optional<std::string> resolve(std::string_view name, std::string_view override);

}  // namespace vardeko::voice_tools
