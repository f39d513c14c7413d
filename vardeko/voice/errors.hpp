#pragma once
// The one failure type of the voice settings, tools and transcription code.
// Its message is what users and logs see; its optional category is the
// machine-readable reason ("missing-dependency", "decode-failed",
// "transcription-failed", "empty", "deadline-exceeded", "cancelled").
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vardeko::voice {

struct VoiceErrorOptions {
  std::optional<std::string> category{};
};

class VoiceError : public std::runtime_error {
 public:
  explicit VoiceError(const std::string& message, VoiceErrorOptions options = {})
      : std::runtime_error(message), category_(std::move(options.category)) {}
  const std::optional<std::string>& category() const noexcept { return category_; }

 private:
  std::optional<std::string> category_;
};

}  // namespace vardeko::voice
