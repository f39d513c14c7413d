#include "vardeko/voice/media.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "testing/support.hpp"
#include "testing/voice_notes.hpp"

namespace vardeko::voice_media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::TempDir;

template <class F>
std::string media_refusal(F&& f) {
  try {
    f();
  } catch (const VoiceMediaError& error) {
    return error.what();
  }
  return "<no refusal>";
}

TEST(VoiceMedia, AnOggOpusNoteFromFfmpegPassesWithItsFacts) {
  TempDir tmp;
  const std::string note = testing_support::make_voice_note(tmp / "made", 0.6);
  ScopedEnv env;
  env.unset(std::string(FFPROBE_BIN_ENV));
  ASSERT_TRUE(_ffprobe_binary()) << "ffprobe must be on PATH (scripts/setup installs ffmpeg)";
  PreparedVoice prepared = _prepare_voice(note);
  EXPECT_EQ(prepared.data, note);
  EXPECT_EQ(prepared.metadata.codec, "opus");
  EXPECT_EQ(prepared.metadata.container, "ogg");
  EXPECT_EQ(prepared.metadata.size, static_cast<long long>(note.size()));
  EXPECT_FALSE(prepared.metadata.conversion_needed);
  ASSERT_TRUE(prepared.metadata.duration);
  EXPECT_NEAR(*prepared.metadata.duration, 0.6, 0.1);
}

TEST(VoiceMedia, AudioThatWouldNeedConversionIsRefused) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string data;
  };
  const std::vector<Case> cases{
      {"wav", testing_support::make_audio(tmp / "tone.wav", 0.3, {"-c:a", "pcm_s16le"})},
      {"vorbis in ogg", testing_support::make_audio(tmp / "tone.oga", 0.3, {"-c:a", "libvorbis"})},
      {"opus in webm", testing_support::make_audio(tmp / "tone.webm", 0.3, {"-c:a", "libopus"})},
      {"not audio at all", std::string("plain text, not a voice note\n")},
      {"empty", std::string()},
  };
  ScopedEnv env;
  env.unset(std::string(FFPROBE_BIN_ENV));
  for (const Case& c : cases) {
    EXPECT_EQ(media_refusal([&] { _prepare_voice(c.data); }), "sendVoice requires normalized Ogg/Opus audio")
        << c.name;
  }
}

TEST(VoiceMedia, BytesAndSizeAreCheckedBeforeAnyProbe) {
  TempDir tmp;
  StandInBin bin(tmp / "bin");
  ScopedEnv env;
  env.set(std::string(FFPROBE_BIN_ENV), bin.add("ffprobe", {.out = "{}"}).string());
  EXPECT_EQ(media_refusal([] { _prepare_voice(std::nullopt); }), "voice upload data must be pinned bytes");
  EXPECT_EQ(media_refusal([] { _prepare_voice(std::string(MAX_OUTPUT_BYTES + 1, 'x')); }),
            "voice note exceeds the 10 MB final audio limit");
  EXPECT_TRUE(bin.calls("ffprobe").empty());
  // Exactly the limit reaches the probe (whose empty report refuses it).
  EXPECT_EQ(media_refusal([] { _prepare_voice(std::string(MAX_OUTPUT_BYTES, 'x')); }),
            "sendVoice requires normalized Ogg/Opus audio");
  EXPECT_EQ(bin.calls("ffprobe").size(), 1u);
}

TEST(VoiceMedia, TheProbeSeesAPrivateCopyThatIsGoneAfterwards) {
  TempDir tmp;
  StandInBin bin(tmp / "bin");
  const fs::path seen = tmp / "seen";
  // The last argument is the audio file: record its mode and its folder's.
  bin.add_script("ffprobe", "for f; do :; done\n"
                            "stat -c '%a %n' \"$f\" \"$(dirname \"$f\")\" > " + seen.string() + "\n"
                            "printf '%s' '{\"streams\":[{\"codec_type\":\"audio\",\"codec_name\":\"opus\"}],"
                            "\"format\":{\"format_name\":\"ogg\",\"duration\":\"1.250000\"}}'\n");
  ScopedEnv env;
  env.set(std::string(FFPROBE_BIN_ENV), (bin.folder() / "ffprobe").string());
  PreparedVoice prepared = _prepare_voice(std::string("OggS-stand-in"));
  EXPECT_EQ(prepared.metadata.duration, 1.25);
  EXPECT_EQ(prepared.metadata.size, 13);
  const std::string modes = platform::files::read_file(seen);
  std::istringstream lines(modes);
  std::string file_mode, file_path, dir_mode, dir_path;
  lines >> file_mode >> file_path >> dir_mode >> dir_path;
  EXPECT_EQ(file_mode, "600");
  EXPECT_EQ(fs::path(file_path).filename(), "voice.ogg");
  EXPECT_EQ(dir_mode, "700");
  EXPECT_FALSE(fs::exists(dir_path)) << "the private folder is removed";
  const auto args = bin.calls("ffprobe").at(0).args;
  EXPECT_NE(std::find(args.begin(), args.end(), "json"), args.end());
}

TEST(VoiceMedia, AMissingProbeOrACancelledOneRefuses) {
  TempDir tmp;
  StandInBin bin(tmp / "bin");
  ScopedEnv env;
  env.set(std::string(FFPROBE_BIN_ENV), "");
  EXPECT_EQ(media_refusal([] { _prepare_voice(std::string("x")); }), "ffprobe is required to check voice audio");
  env.set(std::string(FFPROBE_BIN_ENV), (tmp / "nowhere" / "ffprobe").string());
  EXPECT_EQ(media_refusal([] { _prepare_voice(std::string("x")); }), "ffprobe is required to check voice audio");

  env.set(std::string(FFPROBE_BIN_ENV), bin.add("ffprobe", {.sleep_seconds = 30}).string());
  platform::Event stop;
  CancelSignal cancel{.event = &stop};
  std::thread setter([&] {
    std::this_thread::sleep_for(100ms);
    stop.set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(media_refusal([&] { _prepare_voice(std::string("x"), {.cancel = &cancel}); }),
            "voice audio check cancelled");
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the probe is stopped, not waited for";
  EXPECT_EQ(media_refusal([&] { _prepare_voice(std::string("x"), {.cancel = &cancel}); }),
            "voice audio check cancelled");
  EXPECT_EQ(bin.calls("ffprobe").size(), 1u) << "an already cancelled check starts no probe";
}

}  // namespace
}  // namespace vardeko::voice_media
