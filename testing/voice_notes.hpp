#pragma once
// Real audio for voice tests, made by the ffmpeg program: a short tone as an
// Ogg/Opus voice note, or in another format that a voice note must not be.
#include <filesystem>
#include <stdexcept>
#include <vector>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace testing_support {

// `seconds` of a 440 Hz tone encoded by ffmpeg into `path`; the container
// and codec follow `codec_args` (default: mono Opus in Ogg). Returns the
// file's bytes.
inline std::string make_audio(const std::filesystem::path& path, double seconds = 0.5,
                              std::vector<std::string> codec_args = {"-c:a", "libopus", "-b:a", "16k", "-ac", "1"}) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", "sine=frequency=440:duration=" + std::to_string(seconds)};
  argv.insert(argv.end(), codec_args.begin(), codec_args.end());
  argv.push_back(path.string());
  auto result = platform::process::run({.argv = argv, .timeout = std::chrono::seconds(60)});
  if (!result.status.success()) throw std::runtime_error("ffmpeg could not make test audio: " + result.err);
  return platform::files::read_file(path);
}

// A short Ogg/Opus voice note as bytes, made in `folder`.
inline std::string make_voice_note(const std::filesystem::path& folder, double seconds = 0.5) {
  std::filesystem::create_directories(folder);
  return make_audio(folder / "note.ogg", seconds);
}

}  // namespace testing_support
