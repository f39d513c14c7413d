#include "vardeko/voice/recognition.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/crypto.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::voice {

namespace {

std::mutex& check_mutex() {
  static std::mutex mutex;
  return mutex;
}

OutgoingCheck& installed_check() {
  static OutgoingCheck check;
  return check;
}

bool is_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

RecognitionResult::RecognitionResult(std::string audio_sha256_, std::string status_,
                                     std::optional<std::string> transcript_,
                                     std::optional<voice_media::VoiceText> supplied_)
    : audio_sha256(std::move(audio_sha256_)),
      status(std::move(status_)),
      transcript(std::move(transcript_)),
      supplied(std::move(supplied_)) {
  if (!is_digest(audio_sha256)) throw ValueError(std::string(INVALID_DIGEST_MESSAGE));
  if (std::find(RECOGNITION_STATUSES.begin(), RECOGNITION_STATUSES.end(), status) == RECOGNITION_STATUSES.end()) {
    throw ValueError(std::string(INVALID_STATUS_MESSAGE));
  }
}

std::map<std::string, std::string> RecognitionResult::metadata() const {
  return {{"audio_sha256", audio_sha256}, {"recognition_status", status}};
}

bool enabled(const std::optional<std::string>& profile) {
  OutgoingCheck check;
  {
    std::lock_guard lock(check_mutex());
    check = installed_check();
  }
  return check ? check(profile) : true;
}

OutgoingCheck install_outgoing_check(OutgoingCheck check) {
  std::lock_guard lock(check_mutex());
  return std::exchange(installed_check(), std::move(check));
}

RecognitionResult recognize(std::string_view data, const RecognizeOptions& options) {
  const std::string digest = platform::crypto::sha256_hex(data);
  if (!enabled(options.profile)) return RecognitionResult(digest, "disabled");
  if (voice_media::_cancelled(options.cancel)) {
    return RecognitionResult(digest, "cancelled", std::nullopt, options.supplied);
  }
  return current(RecognitionResult(digest, "missing-dependency", std::nullopt, options.supplied),
                 {.profile = options.profile});
}

RecognitionResult current(const RecognitionResult& result, const CurrentOptions& options) {
  try {
    if (!enabled(options.profile)) return RecognitionResult(result.audio_sha256, "disabled");
  } catch (const std::exception&) {
    return RecognitionResult(result.audio_sha256, "transcription-failed");
  }
  return result;
}

}  // namespace vardeko::voice
