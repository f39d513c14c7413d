#include "vardeko/steer/artifacts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/state_folder.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/steer/files.hpp"

namespace vardeko::steer {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets the modification time far back, so any rewrite shows.
std::int64_t age(const fs::path& p) {
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

std::int64_t mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

std::string settings_for(const std::string& command_json) {
  return "{\n"
         "  \"hooks\": {\n"
         "    \"PostToolUse\": [\n"
         "      {\n"
         "        \"matcher\": \"*\",\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"type\": \"command\",\n"
         "            \"command\": \"" + command_json + "\"\n"
         "          }\n"
         "        ]\n"
         "      }\n"
         "    ],\n"
         "    \"Stop\": [\n"
         "      {\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"type\": \"command\",\n"
         "            \"command\": \"" + command_json + "\"\n"
         "          }\n"
         "        ]\n"
         "      }\n"
         "    ]\n"
         "  }\n"
         "}\n";
}

class SteerArtifactsTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"steer-artifacts"};
};

TEST_F(SteerArtifactsTest, TelegramDefaultProfile) {
  const fs::path settings = ensure_artifacts("default", {.vardeko_bin = "/opt/vardeko/bin/vardeko", .windows = false});
  const fs::path dir = folder.state / "steer";
  EXPECT_EQ(settings, dir / "settings-default.json");
  EXPECT_EQ(folder.read(dir / "steer-hook-default.sh"),
            "#!/bin/sh\n"
            "# vardeko mid-turn steering hook (generated — do not edit).\n"
            "Q=\"" + (dir / "default.queue").string() + "\"\n"
            "[ -s \"$Q\" ] || exit 0\n"
            "exec \"/opt/vardeko/bin/vardeko\" steer drain-hook --queue \"$Q\"\n");
  EXPECT_EQ(mode_of(dir / "steer-hook-default.sh"), 0755u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(folder.read(settings), settings_for((dir / "steer-hook-default.sh").string()));
  EXPECT_FALSE(fs::exists(dir / "default.queue"));
  EXPECT_FALSE(fs::exists(dir / "steer-hook-default.cmd"));
}

TEST_F(SteerArtifactsTest, OtherChannelAddsTheChannelOption) {
  ensure_artifacts("default", {.vardeko_bin = "/v/vardeko", .channel = "imessage", .windows = false});
  const fs::path dir = folder.state / "channels/imessage/steer";
  std::string script = folder.read(dir / "steer-hook-default.sh");
  EXPECT_NE(script.find("exec \"/v/vardeko\" steer drain-hook --queue \"$Q\" --channel imessage\n"), std::string::npos)
      << script;
  EXPECT_TRUE(fs::exists(dir / "settings-default.json"));
}

TEST_F(SteerArtifactsTest, SecondCallWritesNothingButRestoresTheScriptMode) {
  const fs::path settings = ensure_artifacts("default", {.vardeko_bin = "/v/vardeko", .windows = false});
  const fs::path script = folder.state / "steer/steer-hook-default.sh";
  const std::string script_text = folder.read(script), settings_text = folder.read(settings);
  const auto script_time = age(script), settings_time = age(settings);
  ::chmod(script.c_str(), 0644);
  ensure_artifacts("default", {.vardeko_bin = "/v/vardeko", .windows = false});
  EXPECT_EQ(mtime(script), script_time);
  EXPECT_EQ(mtime(settings), settings_time);
  EXPECT_EQ(mode_of(script), 0755u);
  // A new program path rewrites the script only.
  ensure_artifacts("default", {.vardeko_bin = "/w/vardeko", .windows = false});
  EXPECT_NE(mtime(script), script_time);
  EXPECT_EQ(mtime(settings), settings_time);
  EXPECT_EQ(folder.read(settings), settings_text);
  EXPECT_NE(folder.read(script), script_text);
}

// No character of a path changes what the script or the hook command does.
TEST_F(SteerArtifactsTest, PathsAreQuotedForTheShell) {
  _ensure_dir();
  const fs::path queue = "/tmp/a \"b\" $HOME `id` \\x/é.queue";
  const fs::path script = _write_posix_hook("p", queue, "/bin/it's $(x)/vardeko");
  std::string text = folder.read(script);
  EXPECT_NE(text.find("Q=\"/tmp/a \\\"b\\\" \\$HOME \\`id\\` \\\\x/é.queue\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("exec \"/bin/it's \\$(x)/vardeko\" steer"), std::string::npos) << text;
  EXPECT_NE(_settings_text("'/a b/é.sh'").find("\"command\": \"'/a b/\\u00e9.sh'\""), std::string::npos);
}

TEST_F(SteerArtifactsTest, SettingsCommandQuotingAndEscapes) {
  EXPECT_NE(_settings_text("C:\\S p\\x.cmd").find(R"("command": "C:\\S p\\x.cmd")"), std::string::npos);
  EXPECT_NE(_settings_text("\"C:\\S p\\x.cmd\"").find(R"("command": "\"C:\\S p\\x.cmd\"")"), std::string::npos);
  EXPECT_NE(_settings_text("/é/\x7f").find(R"("command": "/\u00e9/\u007f")"), std::string::npos);
}

TEST_F(SteerArtifactsTest, WindowsScriptAndSettings) {
  _ensure_dir("imessage");
  const fs::path queue = "C:\\Users\\A B\\50%\\default.queue";
  const fs::path script = _write_windows_hook("default", queue, "C:\\Prog%\\vardeko.exe", "imessage");
  EXPECT_EQ(script.filename(), "steer-hook-default.cmd");
  EXPECT_EQ(folder.read(script),
            "@echo off\r\n"
            "rem vardeko mid-turn steering hook (generated - do not edit).\r\n"
            "if not exist \"C:\\Users\\A B\\50%%\\default.queue\" exit /b 0\r\n"
            "for %%A in (\"C:\\Users\\A B\\50%%\\default.queue\") do if \"%%~zA\"==\"0\" exit /b 0\r\n"
            "\"C:\\Prog%%\\vardeko.exe\" steer drain-hook --queue \"C:\\Users\\A B\\50%%\\default.queue\" --channel "
            "imessage\r\n");
  EXPECT_EQ(_cmd_quote("a\"b%"), "\"a\"b%%\"");
  // On Windows the whole artifact set uses the .cmd script and CR LF settings.
  const fs::path settings = ensure_artifacts("default", {.vardeko_bin = "C:\\v.exe", .windows = true});
  std::string text = folder.read(settings);
  EXPECT_NE(text.find("steer-hook-default.cmd\"\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
  EXPECT_FALSE(fs::exists(folder.state / "steer/steer-hook-default.sh"));
}

TEST_F(SteerArtifactsTest, Failures) {
  EXPECT_EQ(error_of([] { ensure_artifacts("default", {.vardeko_bin = "/v", .channel = "Bad", .windows = false}); }),
            "Invalid channel or profile namespace");
  EXPECT_FALSE(fs::exists(folder.state / "channels"));
  EXPECT_EQ(error_of([] { ensure_artifacts("Bad", {.vardeko_bin = "/v", .channel = "imessage", .windows = false}); }),
            "Invalid channel or profile namespace");
  EXPECT_TRUE(fs::is_directory(folder.state / "channels/imessage/steer"));
  EXPECT_TRUE(fs::is_empty(folder.state / "channels/imessage/steer"));
  testing_support::write_file(folder.state / "steer", "a plain file");
  EXPECT_THROW(ensure_artifacts("default", {.vardeko_bin = "/v", .windows = false}), OSError);
  // The settings file in the way of its own write: the script stays.
  fs::remove(folder.state / "steer");
  fs::create_directories(folder.state / "steer/settings-default.json");
  EXPECT_THROW(ensure_artifacts("default", {.vardeko_bin = "/v", .windows = false}), OSError);
  EXPECT_TRUE(fs::exists(folder.state / "steer/steer-hook-default.sh"));
}

}  // namespace
}  // namespace vardeko::steer
