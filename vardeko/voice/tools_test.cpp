#include "vardeko/voice/tools.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::voice_tools {
namespace {

using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::StateFolder;

TEST(VoiceTools, OverrideSavedPathAndSearchPath) {
  StateFolder folder{"voice-tools"};
  testing_support::TempDir dir{"voice-tools-bin"};
  StandInBin bin{dir.path()};
  const std::string own = bin.add("ffmpeg").string();
  const std::string saved = bin.add("saved-ffprobe").string();
  testing_support::write_file(dir / "not-executable", "x");
  ScopedEnv env;
  env.unset("VARDEKO_FFMPEG_BIN").unset("VARDEKO_FFPROBE_BIN").prepend_path(dir.path());

  EXPECT_EQ(resolve("ffmpeg", "VARDEKO_FFMPEG_BIN"), own) << "found on the search path";
  env.set("VARDEKO_FFMPEG_BIN", "");
  EXPECT_EQ(resolve("ffmpeg", "VARDEKO_FFMPEG_BIN"), std::nullopt) << "an empty override means none";
  env.set("VARDEKO_FFMPEG_BIN", (dir / "not-executable").string());
  EXPECT_EQ(resolve("ffmpeg", "VARDEKO_FFMPEG_BIN"), std::nullopt) << "the override alone decides";
  env.set("VARDEKO_FFMPEG_BIN", saved);
  EXPECT_EQ(resolve("ffmpeg", "VARDEKO_FFMPEG_BIN"), saved);

  testing_support::write_file(folder / "voice-tools.json", "{\"ffprobe\": \"" + saved + "\"}");
  EXPECT_EQ(resolve("ffprobe", "VARDEKO_FFPROBE_BIN"), saved) << "the saved path comes before the search path";
  testing_support::write_file(folder / "voice-tools.json", "{broken");
  EXPECT_NE(resolve("ffprobe", "VARDEKO_FFPROBE_BIN"), saved);

  try {
    resolve("convert", "X");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "unsupported voice tool: convert");
  }
}

}  // namespace
}  // namespace vardeko::voice_tools
