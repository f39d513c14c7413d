#include "vardeko/voice/audio_adapter.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"

namespace vardeko::voice {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

class AudioFileAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(program_, "#!/bin/sh\n");
    fs::permissions(program_, fs::perms::owner_all);
  }
  void adapter(const std::string& json) { write_file(state_ / "audio-file-adapter.json", json); }
  std::string command(const std::string& rest) { return R"({"command": [")" + program_.string() + "\"" + rest + "]}"; }

  testing_support::StateFolder state_{"adapter"};
  fs::path program_ = state_.tmp / "bin" / "whisper big";
};

TEST_F(AudioFileAdapter, UsableFilesAndTheirCommandLine) {
  EXPECT_EQ(audio_file_adapter(), std::nullopt);
  EXPECT_EQ(audio_file_adapter_prompt(), std::nullopt);
  adapter(command(R"(, "-m", "{audio}", "{output_dir}", "{output_dir}", "a=b,c@d%e+f:g")"));
  EXPECT_EQ(audio_file_adapter(), (std::vector<std::string>{program_.string(), "-m", "{audio}", "{output_dir}",
                                                            "{output_dir}", "a=b,c@d%e+f:g"}));
  EXPECT_EQ(audio_file_adapter_prompt(),
            "'" + program_.string() + "' -m '{audio}' '{output_dir}' '{output_dir}' a=b,c@d%e+f:g");
  EXPECT_EQ(_shell_quote("it's"), "'it'\"'\"'s'");
  // Other members are ignored.
  adapter(R"({"note": {"x": 1}, "command": [")" + program_.string() + R"(", "{audio}"]})");
  EXPECT_EQ(audio_file_adapter(), (std::vector<std::string>{program_.string(), "{audio}"}));
}

TEST_F(AudioFileAdapter, DefectsGiveNothing) {
  const std::string p = program_.string();
  const std::vector<std::string> bad{
      "[1, 2]",
      "\"text\"",
      "not json",
      "\xEF\xBB\xBF" + command(R"(, "{audio}")"),
      R"({"command": "run {audio}"})",
      R"({"command": []})",
      command(R"(, "", "{audio}")"),
      command(R"(, 5, "{audio}")"),
      command(""),
      command(R"(, "{audio}", "{audio}")"),
      command(R"(, "--in={audio}", "{audio}")"),
      command(R"(, "{AUDIO}")"),
      R"({"command": ["/no/such/program", "{audio}"]})",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    adapter(text);
    EXPECT_EQ(audio_file_adapter(), std::nullopt);
    EXPECT_EQ(audio_file_adapter_prompt(), std::nullopt);
  }
  fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_write);
  adapter(command(R"(, "{audio}")"));
  EXPECT_EQ(audio_file_adapter(), std::nullopt) << "no execute permission at all (root included)";
}

}  // namespace
}  // namespace vardeko::voice
