#pragma once
// What an outgoing voice note says: the recognition of its final audio bytes,
// kept with the note's delivery so that later turns see its spoken context.
// A result always exists for audio within bounds; its status tells what
// happened.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/voice/media.hpp"

namespace vardeko::voice {

// Every status a recognition can end with.
inline constexpr std::array<std::string_view, 8> RECOGNITION_STATUSES = {
    "transcribed",  "disabled", "missing-dependency", "decode-failed", "transcription-failed",
    "empty", "deadline-exceeded", "cancelled",
};

inline constexpr std::string_view INVALID_DIGEST_MESSAGE = "audio_sha256 must be 64 lower-case hex digits";
inline constexpr std::string_view INVALID_STATUS_MESSAGE = "invalid recognition status";

// The recognition of one voice note's audio. Refuses (ValueError) a digest
// that is not 64 lower-case hex digits and a status outside the list.
struct RecognitionResult {
  RecognitionResult(std::string audio_sha256, std::string status, std::optional<std::string> transcript = std::nullopt,
                    std::optional<voice_media::VoiceText> supplied = std::nullopt);

  std::string audio_sha256;
  std::string status;
  std::optional<std::string> transcript;
  std::optional<voice_media::VoiceText> supplied;

  // "audio_sha256" and "recognition_status".
  std::map<std::string, std::string> metadata() const;

  bool operator==(const RecognitionResult&) const = default;
};

struct RecognizeOptions {
  std::optional<voice_media::VoiceText> supplied{};
  const voice_media::CancelSignal* cancel{};
  std::optional<std::string> profile{};
};

// The recognition of outgoing voice bytes under `profile`'s voice settings:
// "disabled" when outgoing voice context is off; "cancelled" when the signal
// is set; otherwise the transcription. This build has no local transcriber,
// so the status is then "missing-dependency". Supplied text is carried in
// every result but "disabled".
RecognitionResult recognize(std::string_view data, const RecognizeOptions& options = {});

struct CurrentOptions {
  std::optional<std::string> profile{};
};

// The result as the profile's voice settings allow it now: itself while
// outgoing voice context is on; else a "disabled" result for the same audio
// ("transcription-failed" when the settings cannot be asked), without
// transcript or supplied text.
RecognitionResult current(const RecognitionResult& result, const CurrentOptions& options = {});

// Whether outgoing voice context is on for a profile. The voice settings
// install their check; until one is installed it is on.
using OutgoingCheck = std::function<bool(const std::optional<std::string>& profile)>;
bool enabled(const std::optional<std::string>& profile);
// Installs `check` (an empty one restores the default); returns the one it
// replaces.
OutgoingCheck install_outgoing_check(OutgoingCheck check);

}  // namespace vardeko::voice
