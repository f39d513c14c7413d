// Reply-text helpers, the handoff failure label and the video frame check
// (the latter against real files, links and folders).
#include "vardeko/processor/replies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "testing/support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/processor/video_frames.hpp"
#include "vardeko/voice/errors.hpp"

namespace vardeko::processor {
namespace {

namespace fs = std::filesystem;
using voice::VoiceError;

TEST(ReplyTexts, PruneCounts) {
  EXPECT_EQ(_prune_deleted(0), "0 deleted");
  EXPECT_EQ(_prune_deleted(3, 2), "3 deleted, 2 skipped");
  EXPECT_EQ(_prune_deleted(1, 0), "1 deleted");
}

TEST(ReplyTexts, PruneSizes) {
  const std::pair<long long, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5LL << 30, "5120.0 MB"},
      {1536, "1.5 KB"},
      {3 * 1048576 + 524288, "3.5 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(_prune_size(bytes), text) << bytes;
}

TEST(ReplyTexts, SafeVoiceFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {"cannot read voice settings", "voice settings unavailable"},
      {"voice settings must be a JSON object", "invalid voice settings"},
      {"voice.model_dir must be a folder", "invalid voice settings"},
      {"audio exceeds the download size limit (20 MB)", "audio exceeds the size limit"},
      {"audio is longer than 600 seconds", "audio is too long"},
      {"audio file is empty", "audio file is empty"},
      {"audio file is unavailable: /tmp/x.ogg", "audio file is unavailable"},
      {"cannot determine audio duration", "audio duration unavailable"},
      {"ffmpeg/ffprobe is unavailable; install ffmpeg or check VARDEKO_FFMPEG_BIN", "ffmpeg or ffprobe is unavailable"},
      {"whisper-cli is unavailable at /opt/bin", "whisper-cli is unavailable"},
      {"voice model is missing: ggml.bin", "voice model is missing"},
      {"transcription was empty", "transcription was empty"},
      {"transcription output is not UTF-8", "transcription output is invalid"},
      {"ffprobe timed out after 10s", "audio probe timed out"},
      {"ffmpeg timed out after 60s", "audio decode timed out"},
      {"whisper-cli timed out after 300s", "transcription timed out"},
      {"decoded audio exceeds the size limit", "local transcription failed"},
      {"voice command timed out", "local transcription failed"},
      {"Audio exceeds", "local transcription failed"},
  };
  for (const auto& [message, safe] : cases) {
    EXPECT_EQ(_safe_voice_failure(VoiceError(message, {.category = "decode-failed"})), safe) << message;
  }
}

TEST(ReplyTexts, OperatingSystemErrorsNeverShowTheirMessage) {
  EXPECT_EQ(_safe_voice_failure(OSError("audio exceeds: /secret/path", ENOENT)), "local audio processing failed");
  EXPECT_EQ(_safe_voice_failure(fs::filesystem_error("cannot read voice settings", "/x",
                                                     std::make_error_code(std::errc::permission_denied))),
            "local audio processing failed");
}

TEST(ReplyTexts, AttachmentKinds) {
  using channels::base::AttachmentRef;
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"audio", std::nullopt, "audio"},      {"voice", "image/png", "audio"},
      {"photo", std::nullopt, "image"},      {"video", std::nullopt, "video"},
      {"document", "IMAGE/PNG", "image"},    {"document", "application/pdf", "document"},
      {"sticker", std::nullopt, "document"}, {"Photo", std::nullopt, "document"},
      {"Photo", "image/jpeg", "image"},      {"document", "", "document"},
  };
  for (const auto& [kind, mime, hint] : cases) {
    EXPECT_EQ(_attachment_kind_hint(AttachmentRef{.kind = kind, .mime_type = mime}), hint) << kind;
  }
}

TEST(ReplyTexts, SignInDecline) {
  EXPECT_EQ(_auth_decline_text("orv"),
            "\xF0\x9F\x94\x91 **Vardeko** signs in by API key, not OAuth \xE2\x80\x94 manage it in the Vardeko app, or "
            "`vardeko lane set-key`.");
  EXPECT_EQ(_auth_decline_text("opencode"), "\xE2\x9B\x94 **opencode** has no sign-in flow I can drive from chat.");
  EXPECT_EQ(_auth_decline_text("Orv"), "\xE2\x9B\x94 **Orv** has no sign-in flow I can drive from chat.");
}

TEST(ReplyTexts, HandoffFailureReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "stopped"},
      {"\xE2\x9A\xA0\xEF\xB8\x8F I hit the 900s ceiling, so I stopped. Try again or narrow it.", "timeout"},
      {"\xE2\x9A\xA0\xEF\xB8\x8F the session went quiet for 300s", "timeout"},
      {"Ceiling reached", "error"},
      {"Went quiet", "error"},
      {"provider overloaded", "error"},
  };
  for (const auto& [reply, reason] : cases) EXPECT_EQ(_ai_failure_reason(reply), reason) << reply;
}

struct Frames : ::testing::Test {
  testing_support::TempDir tmp{"frames"};
  fs::path frame(const std::string& name) {
    testing_support::write_file(tmp / name, "jpeg");
    return tmp / name;
  }
};

TEST_F(Frames, OnlyLoneRegularFilesWithFrameNames) {
  EXPECT_TRUE(_is_expected_video_frame(frame("frame-01.jpg")));
  EXPECT_TRUE(_is_expected_video_frame(frame("frame-06.jpg")));
  for (const char* name : {"frame-1.jpg", "frame-00.jpg", "frame-07.jpg", "Frame-01.jpg", "frame-01.jpeg"}) {
    EXPECT_FALSE(_is_expected_video_frame(frame(name))) << name;
  }
  fs::create_symlink(frame("target.jpg"), tmp / "frame-02.jpg");
  EXPECT_FALSE(_is_expected_video_frame(tmp / "frame-02.jpg"));
  fs::create_hard_link(frame("frame-03.jpg"), tmp / "elsewhere.jpg");
  EXPECT_FALSE(_is_expected_video_frame(tmp / "frame-03.jpg"));
  fs::create_directory(tmp / "frame-04.jpg");
  EXPECT_FALSE(_is_expected_video_frame(tmp / "frame-04.jpg"));
  ASSERT_EQ(::mkfifo((tmp / "frame-05.jpg").c_str(), 0600), 0);
  EXPECT_FALSE(_is_expected_video_frame(tmp / "frame-05.jpg"));
}

TEST_F(Frames, NameIsJudgedBeforeTheFileSystemAndAVanishedFrameFails) {
  // A name that is no frame name is refused without looking for the file.
  EXPECT_FALSE(_is_expected_video_frame(tmp / "missing" / "frame-09.jpg"));
  EXPECT_THROW(_is_expected_video_frame(tmp / "frame-01.jpg"), OSError);
}

}  // namespace
}  // namespace vardeko::processor
