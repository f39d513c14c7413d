#pragma once
// The words spoken in a voice note, bound to the voice note.
#include <cstddef>
#include <string>
#include <string_view>

#include "vardeko/errors.hpp"

namespace vardeko::voice_context {

inline constexpr std::size_t MAX_TEXT_BYTES = 40000;
inline constexpr std::string_view SOURCE_TTS_INPUT = "tts-input";
inline constexpr std::string_view SOURCE_SUPPLIED = "supplied-transcript";

// Refused spoken text; the message is shown to the user unchanged.
class VoiceContextError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The words spoken in a voice note and where they came from. Refuses
// (VoiceContextError): a source other than the two above; text that is blank
// or holds NUL; text that is not UTF-8; text above MAX_TEXT_BYTES bytes.
struct VoiceText {
  VoiceText(std::string text, std::string source);

  std::string text;
  std::string source;

  auto operator<=>(const VoiceText&) const = default;
  bool operator==(const VoiceText&) const = default;
};

}  // namespace vardeko::voice_context
