#include "vardeko/processor/replies.hpp"

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include "vardeko/errors.hpp"

namespace vardeko::processor {
namespace {

// (opening of a voice error's message, what may be shown instead), in order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> SAFE_VOICE_FAILURES{{
    {"cannot read voice settings", "voice settings unavailable"},
    {"voice settings must", "invalid voice settings"},
    {"voice.", "invalid voice settings"},
    {"audio exceeds", "audio exceeds the size limit"},
    {"audio is longer", "audio is too long"},
    {"audio file is empty", "audio file is empty"},
    {"audio file is unavailable", "audio file is unavailable"},
    {"cannot determine audio duration", "audio duration unavailable"},
    {"ffmpeg/ffprobe is unavailable", "ffmpeg or ffprobe is unavailable"},
    {"whisper-cli is unavailable", "whisper-cli is unavailable"},
    {"voice model is missing", "voice model is missing"},
    {"transcription was empty", "transcription was empty"},
    {"transcription output is not UTF-8", "transcription output is invalid"},
    {"ffprobe timed out", "audio probe timed out"},
    {"ffmpeg timed out", "audio decode timed out"},
    {"whisper-cli timed out", "transcription timed out"},
}};

std::string one_decimal(double value) {
  // printf rounds the binary value to the nearest tenth, an exact tie to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace

std::string _prune_deleted(long long n, long long skipped) {
  std::string text = std::to_string(n) + " deleted";
  if (skipped != 0) text += ", " + std::to_string(skipped) + " skipped";
  return text;
}

std::string _prune_size(long long n) {
  if (n >= 1024LL * 1024LL) return one_decimal(static_cast<double>(n) / 1024.0 / 1024.0) + " MB";
  if (n >= 1024) return one_decimal(static_cast<double>(n) / 1024.0) + " KB";
  return std::to_string(n) + " B";
}

std::string _safe_voice_failure(const std::exception& error) {
  if (dynamic_cast<const OSError*>(&error) != nullptr || dynamic_cast<const std::system_error*>(&error) != nullptr) {
    return "local audio processing failed";
  }
  std::string_view message = error.what();
  for (const auto& [opening, safe] : SAFE_VOICE_FAILURES) {
    if (message.substr(0, opening.size()) == opening) return std::string(safe);
  }
  return "local transcription failed";
}

std::string _attachment_kind_hint(const channels::base::AttachmentRef& attachment) {
  const std::string& kind = attachment.kind;
  if (kind == "audio" || kind == "voice") return "audio";
  if (kind == "photo") return "image";
  if (kind == "video") return "video";
  std::string mime = attachment.mime_type.value_or("");
  for (char& c : mime) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return mime.rfind("image/", 0) == 0 ? "image" : "document";
}

std::string _auth_decline_text(std::string_view harness) {
  if (harness == "orv") {
    return "\xF0\x9F\x94\x91 **Vardeko** signs in by API key, not OAuth \xE2\x80\x94 manage it in the Vardeko app, "
           "or `vardeko lane set-key`.";
  }
  return "\xE2\x9B\x94 **" + std::string(harness) + "** has no sign-in flow I can drive from chat.";
}

std::string _ai_failure_reason(std::string_view reply) {
  if (reply.empty()) return "stopped";
  if (reply.find("ceiling") != std::string_view::npos || reply.find("went quiet") != std::string_view::npos) {
    return "timeout";
  }
  return "error";
}

}  // namespace vardeko::processor
