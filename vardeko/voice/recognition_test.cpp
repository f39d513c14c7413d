#include "vardeko/voice/recognition.hpp"

#include <gtest/gtest.h>

#include <ranges>

#include "vardeko/errors.hpp"
#include "vardeko/voice/test_support.hpp"

namespace vardeko::voice {
namespace {

// SHA-256 of "abc".
constexpr std::string_view ABC_DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Recognition, ResultsCheckTheirDigestAndStatus) {
  RecognitionResult ok(std::string(ABC_DIGEST), "empty");
  EXPECT_EQ(ok.metadata(), (std::map<std::string, std::string>{{"audio_sha256", std::string(ABC_DIGEST)},
                                                                {"recognition_status", "empty"}}));
  for (const std::string& status : RECOGNITION_STATUSES | std::views::transform([](auto s) { return std::string(s); })) {
    EXPECT_NO_THROW(RecognitionResult(std::string(ABC_DIGEST), status));
  }
  std::string upper(ABC_DIGEST);
  upper[0] = 'B';
  for (const std::string& digest : {upper, std::string(ABC_DIGEST.substr(1)), std::string()}) {
    try {
      RecognitionResult(digest, "empty");
      ADD_FAILURE() << digest;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "audio_sha256 must be 64 lower-case hex digits");
    }
  }
  EXPECT_THROW(RecognitionResult(std::string(ABC_DIGEST), "Transcribed"), ValueError);
}

TEST(Recognition, SpokenTextIsCarriedWhileContextIsOnAndDroppedWhenOff) {
  const voice_media::VoiceText said{"hello there", "synthesis"};
  RecognitionResult plain = recognize("abc", {.supplied = said, .profile = "default"});
  EXPECT_EQ(plain.audio_sha256, ABC_DIGEST);
  EXPECT_EQ(plain.status, "missing-dependency") << "no local transcriber in this build";
  EXPECT_EQ(plain.supplied, said);
  EXPECT_EQ(plain.transcript, std::nullopt);

  platform::Event stop;
  stop.set();
  voice_media::CancelSignal cancel{.event = &stop};
  RecognitionResult cancelled = recognize("abc", {.supplied = said, .cancel = &cancel});
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.supplied, said);

  std::vector<std::optional<std::string>> asked;
  ScopedOutgoingCheck off([&](const std::optional<std::string>& profile) {
    asked.push_back(profile);
    return profile != "quiet";
  });
  RecognitionResult disabled = recognize("abc", {.supplied = said, .cancel = &cancel, .profile = "quiet"});
  EXPECT_EQ(disabled, RecognitionResult(std::string(ABC_DIGEST), "disabled")) << "checked before the cancellation";
  EXPECT_EQ(asked.at(0), "quiet");

  // A kept result turns "disabled" once the profile's context is off.
  EXPECT_EQ(current(plain, {.profile = "default"}), plain);
  EXPECT_EQ(current(plain, {.profile = "quiet"}), RecognitionResult(std::string(ABC_DIGEST), "disabled"));
}

TEST(Recognition, ASettingsFailureMakesTheCurrentResultAFailedOne) {
  RecognitionResult kept(std::string(ABC_DIGEST), "transcribed", "hi", voice_media::VoiceText{"hi", "typed"});
  ScopedOutgoingCheck broken([](const std::optional<std::string>&) -> bool { throw std::runtime_error("unreadable"); });
  EXPECT_EQ(current(kept), RecognitionResult(std::string(ABC_DIGEST), "transcription-failed"));
}

TEST(Recognition, TheDefaultCheckComesBackAfterTheScope) {
  {
    ScopedOutgoingCheck off([](const std::optional<std::string>&) { return false; });
    EXPECT_FALSE(enabled("default"));
  }
  EXPECT_TRUE(enabled("default"));
}

}  // namespace
}  // namespace vardeko::voice
