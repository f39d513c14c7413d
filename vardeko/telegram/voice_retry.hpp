#pragma once
// How long a refused voice upload waits before it is tried again, and the
// wait itself, which the voice delivery's cancellation can cut short.
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "vardeko/voice/media.hpp"

namespace vardeko::telegram {

inline constexpr double VOICE_RETRY_DEFAULT = 1.0;
inline constexpr double VOICE_RETRY_MIN = 0.0;
inline constexpr double VOICE_RETRY_MAX = 30.0;
// The most read of a refused upload's answer to find its delay.
inline constexpr std::size_t VOICE_BODY_READ_LIMIT = 4097;
// The longest single wait of a cancellable pause.
inline constexpr double VOICE_PAUSE_SLICE = 0.1;

inline constexpr std::string_view VOICE_CANCELLED_BEFORE_UPLOAD = "voice delivery cancelled before upload";
inline constexpr std::string_view VOICE_CANCELLED_AFTER_REFUSAL = "voice delivery cancelled after rate-limit refusal";
inline constexpr std::string_view VOICE_AMBIGUOUS_MESSAGE =
    "sendVoice returned an ambiguous API response; reconcile before retrying";

// A decimal floating number as text: white space around it, a sign, digits
// (single underscores between them), a fraction, an exponent, or "nan",
// "inf" and "infinity" in any case; none for anything else.
std::optional<double> _parse_float(std::string_view text);

// The delay of a sendVoice refused with 429: its Retry-After header, else
// "parameters"."retry_after" of the JSON answer (read up to
// VOICE_BODY_READ_LIMIT bytes); 1.0 when neither is readable; none when the
// delay is outside 0 to 30 seconds or not finite, so the refusal stands.
std::optional<double> _voice_retry_after_seconds(const platform::http::HttpStatusError& error);

// Waits `seconds`. With a cancellation signal the wait runs in slices of at
// most 0.1 s on `clock`'s monotonic time and fails with VoiceNotSubmitted
// VOICE_CANCELLED_AFTER_REFUSAL as soon as the signal says cancelled (tested
// first, so a cancelled delivery never waits).
void _voice_retry_pause(double seconds, const voice_media::CancelSignal* cancel = nullptr,
                        const platform::Clock& clock = platform::real_clock());

}  // namespace vardeko::telegram
