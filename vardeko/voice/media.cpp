#include "vardeko/voice/media.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::voice_media {

namespace fs = std::filesystem;

bool _cancelled(const CancelSignal* cancel) {
  if (!cancel) return false;
  if (cancel->event) return cancel->event->is_set();
  if (cancel->predicate) return cancel->predicate();
  return false;
}

namespace {

std::string text_of(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::optional<std::string> _ffprobe_binary() {
  if (std::optional<std::string> override_path = platform::env::get(FFPROBE_BIN_ENV)) {
    if (override_path->empty()) return std::nullopt;
    return override_path;
  }
  std::optional<fs::path> found =
      platform::process::find_executable("ffprobe", platform::env::get("PATH").value_or(""));
  if (!found) return std::nullopt;
  return found->string();
}

VoiceMetadata _metadata_from_probe(std::string_view report, long long size) {
  nlohmann::json parsed = nlohmann::json::parse(report, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("format") || !parsed["format"].is_object()) {
    throw VoiceMediaError(std::string(NOT_NORMALIZED_MESSAGE));
  }
  const nlohmann::json& format = parsed["format"];
  VoiceMetadata metadata;
  metadata.size = size;
  metadata.container = text_of(format, "format_name");
  const std::string duration = text_of(format, "duration");
  if (!duration.empty()) {
    char* end = nullptr;
    double seconds = std::strtod(duration.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(seconds) && seconds >= 0) metadata.duration = seconds;
  }
  int audio = 0, other = 0;
  if (parsed.contains("streams") && parsed["streams"].is_array()) {
    for (const auto& stream : parsed["streams"]) {
      if (!stream.is_object()) continue;
      if (text_of(stream, "codec_type") == "audio") {
        if (audio++ == 0) metadata.codec = text_of(stream, "codec_name");
      } else {
        ++other;
      }
    }
  }
  // Telegram plays a voice note natively only as a single Opus stream in Ogg.
  metadata.conversion_needed = metadata.container != "ogg" || audio != 1 || other != 0 || metadata.codec != "opus";
  return metadata;
}

PreparedVoice _prepare_voice(const std::optional<std::string>& data, const PrepareOptions& options) {
  if (!data) throw VoiceMediaError(std::string(PINNED_BYTES_MESSAGE));
  if (static_cast<long long>(data->size()) > MAX_OUTPUT_BYTES) throw VoiceMediaError(std::string(TOO_LARGE_MESSAGE));
  if (_cancelled(options.cancel)) throw VoiceMediaError(std::string(PROBE_CANCELLED_MESSAGE));
  std::optional<std::string> ffprobe = _ffprobe_binary();
  if (!ffprobe) throw VoiceMediaError(std::string(NO_FFPROBE_MESSAGE));

  platform::files::PrivateTempFolder folder("vardeko-voice", "private voice folder");
  const fs::path audio = folder.path() / std::string(PROBE_FILE_NAME);
  platform::files::write_new_private_file(audio, *data);
  platform::process::RunResult probe;
  try {
    probe = platform::process::run({
        .argv = {*ffprobe, "-v", "error", "-protocol_whitelist", "file", "-print_format", "json", "-show_entries",
                 "format=format_name,duration:stream=codec_type,codec_name", audio.string()},
        .stderr_mode = platform::process::Stdio::null,
        .new_process_group = true,
        .timeout = std::chrono::seconds(PROBE_TIMEOUT_SECONDS),
        .grace = std::chrono::milliseconds(500),
        .cancelled = [&] { return _cancelled(options.cancel); },
    });
  } catch (const platform::process::SpawnError&) {
    throw VoiceMediaError(std::string(NO_FFPROBE_MESSAGE));
  }
  if (probe.cancelled) throw VoiceMediaError(std::string(PROBE_CANCELLED_MESSAGE));
  if (probe.timed_out) throw VoiceMediaError(std::string(PROBE_TIMEOUT_MESSAGE));
  // Bytes ffprobe cannot read are no usable voice note either.
  if (!probe.status.success()) throw VoiceMediaError(std::string(NOT_NORMALIZED_MESSAGE));
  VoiceMetadata metadata = _metadata_from_probe(probe.out, static_cast<long long>(data->size()));
  if (metadata.conversion_needed) throw VoiceMediaError(std::string(NOT_NORMALIZED_MESSAGE));
  return PreparedVoice{*data, std::move(metadata)};
}

}  // namespace vardeko::voice_media
