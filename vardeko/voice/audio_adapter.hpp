#pragma once
// The optional audio-file adapter: a heavier local transcriber for audio sent
// as a file, installed by the owner as "audio-file-adapter.json" in the
// state folder. The bridge never runs it; it checks the file and shows the
// command to the agent, which runs it during its turn.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::voice {

inline constexpr std::string_view AUDIO_FILE_ADAPTER_FILE = "audio-file-adapter.json";

// The adapter's argument list exactly as written, read afresh on every call;
// none when the file is missing or unusable in any way.
std::optional<std::vector<std::string>> audio_file_adapter();

// The argument list as one POSIX shell command line, or none.
std::optional<std::string> audio_file_adapter_prompt();

// One argument quoted for a POSIX shell.
std::string _shell_quote(std::string_view argument);

}  // namespace vardeko::voice
