#pragma once
// Voice-note media: what the rest of the bridge shares with voice delivery,
// and the check of final voice audio before it is uploaded as a native
// Telegram voice note.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace vardeko::voice_media {

// How a voice delivery is cancelled from another thread: an event that is
// set, or a question answered true. An empty signal never cancels.
struct CancelSignal {
  const platform::Event* event{};
  std::function<bool()> predicate{};
};

// Whether the delivery was cancelled: false without a signal; else the
// event's flag, or the predicate's answer. An error of the predicate passes
// to the caller.
bool _cancelled(const CancelSignal* cancel);

// The largest final voice note, in bytes (10 MiB); exactly this size passes.
inline constexpr long long MAX_OUTPUT_BYTES = 10485760;

inline constexpr std::string_view PINNED_BYTES_MESSAGE = "voice upload data must be pinned bytes";
inline constexpr std::string_view TOO_LARGE_MESSAGE = "voice note exceeds the 10 MB final audio limit";
inline constexpr std::string_view NOT_NORMALIZED_MESSAGE = "sendVoice requires normalized Ogg/Opus audio";
inline constexpr std::string_view NO_FFPROBE_MESSAGE = "ffprobe is required to check voice audio";
inline constexpr std::string_view PROBE_CANCELLED_MESSAGE = "voice audio check cancelled";
inline constexpr std::string_view PROBE_TIMEOUT_MESSAGE = "voice audio check timed out";

// The override of the ffprobe program, read on every use.
inline constexpr std::string_view FFPROBE_BIN_ENV = "VARDEKO_FFPROBE_BIN";
// Seconds one probe may run.
inline constexpr int PROBE_TIMEOUT_SECONDS = 30;
// The name the audio gets in its private folder while it is probed.
inline constexpr std::string_view PROBE_FILE_NAME = "voice.ogg";

// Unusable voice media; the message is shown to the user unchanged.
class VoiceMediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The words a voice note speaks, and where they come from (for example the
// text that was synthesised, or what the sender typed).
struct VoiceText {
  std::string text{};
  std::string source{};

  bool operator==(const VoiceText&) const = default;
};

// What the probe found in final voice audio.
struct VoiceMetadata {
  std::optional<double> duration{};  // seconds, when the container names one
  std::string codec{};               // of the first audio stream ("opus"); empty without one
  std::string container{};           // the probe's format name ("ogg")
  long long size = 0;                // bytes
  bool conversion_needed = false;    // anything but one Opus stream in Ogg

  bool operator==(const VoiceMetadata&) const = default;
};

// Final voice audio that passed the check: the same bytes and their facts.
struct PreparedVoice {
  std::string data{};
  VoiceMetadata metadata{};
};

struct PrepareOptions {
  const CancelSignal* cancel{};
};

// The ffprobe program: VARDEKO_FFPROBE_BIN when set (empty: none), else
// "ffprobe" on PATH; none when not found.
std::optional<std::string> _ffprobe_binary();

// Checks final voice audio without converting it: present ("pinned")
// bytes, at most MAX_OUTPUT_BYTES, and, written as "voice.ogg" (mode 0600)
// into a private temporary folder and probed (cancellable), one Opus stream
// in an Ogg container. Every refusal is a VoiceMediaError.
PreparedVoice _prepare_voice(const std::optional<std::string>& data, const PrepareOptions& options = {});

// The facts of ffprobe's JSON report on `size` bytes; VoiceMediaError
// NOT_NORMALIZED_MESSAGE when the report is unreadable.
VoiceMetadata _metadata_from_probe(std::string_view report, long long size);

}  // namespace vardeko::voice_media
