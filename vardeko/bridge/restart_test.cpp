#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/files.hpp"
#include "vardeko/bridge/test_support.hpp"
#include "vardeko/harness_auth.hpp"
#include "vardeko/procs.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::bridge {
namespace {

using bridge_testing::BridgeBench;
using bridge_testing::TestBridge;

// A stand-in for the bridge program: records its arguments, standard
// streams, session, open descriptors and environment, then ends.
std::filesystem::path vardeko_stand_in(const std::filesystem::path& folder, const std::filesystem::path& record) {
  auto path = folder / "vardeko";
  testing_support::write_file(path, "#!/bin/sh\n"
                                    "exec 3>\"" + record.string() + ".tmp\"\n"
                                    "echo \"args:$*\" >&3\n"
                                    "echo \"fd0:$(readlink /proc/$$/fd/0)\" >&3\n"
                                    "echo \"fd1:$(readlink /proc/$$/fd/1)\" >&3\n"
                                    "echo \"fd2:$(readlink /proc/$$/fd/2)\" >&3\n"
                                    "echo \"pid:$$\" >&3\n"
                                    "echo \"sid:$(cut -d' ' -f6 /proc/$$/stat)\" >&3\n"
                                    "echo \"fds:$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\" >&3\n"
                                    "env | sed 's/^/env:/' >&3\n"
                                    "exec 3>&-\n"
                                    "mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = platform::files::read_file(path), line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string value(const std::vector<std::string>& lines, const std::string& key) {
  for (const auto& line : lines) {
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  }
  return "<none>";
}

struct RestartBench : BridgeBench {
  RestartBench() {
    program = vardeko_stand_in(folder.tmp.path(), record);
    env.set("telegram_bot_token_backup", "123:abc").set("VARDEKO_BOT_TOKEN", "456:def").set("KEEP_ME", "1");
  }
  // A runner whose commands are recorded; /restart leaves the request
  // pending, as the restart command does for a granted owner.
  std::unique_ptr<TestBridge> runner(std::function<std::string()> bin = {}) {
    if (!bin) bin = [this] { return program.string(); };
    TestBridge** slot = &self;
    auto made = make({.vardeko_bin = bin, .customize = [this, slot](processor::MessageProcessorOptions& o) {
      o.other_commands = [this, slot](std::string_view text, const InboundMessage&, const AuthContext& ctx) {
        seen.emplace_back(text);
        if (text == "/restart") (*slot)->_restart_after_offset = ctx;
        return "command:" + processor::MessageProcessor::_command_name(text);
      };
    }});
    self = made.get();
    return made;
  }

  std::filesystem::path record = folder.tmp / "restart-record";
  std::filesystem::path program;
  TestBridge* self = nullptr;
  std::vector<std::string> seen;
};

TEST(BridgeRestart, ARestartThirdInABatchOfFiveHandsOffAfterItsOffset) {
  RestartBench bench;
  // The commands go through the real dispatch: /restart from the owner is
  // the real command, the others are /ping.
  auto runner = bench.make({.vardeko_bin = [&bench] { return bench.program.string(); }});
  auto pongs = [&] {
    auto texts = bench.sent();
    return std::count(texts.begin(), texts.end(), "<b>pong</b>");
  };
  auto sign_in = procs::spawn_group({"sleep", "30"});
  harness_auth::_register_pending("claude:42", sign_in);

  // A descriptor this process holds open without close-on-exec.
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 77);
  ASSERT_GE(leaked, 77);
  std::vector<std::int64_t> ids;
  for (auto text : {"/ping", "/ping", "/restart", "/ping", "/ping"}) ids.push_back(bench.server.push_text(42, text));
  EXPECT_EQ(runner->run_once(), 3);
  EXPECT_TRUE(bench.logged("default update " + std::to_string(ids[2]) + ": command:restart"))
      << testing::PrintToString(bench.log_lines());
  EXPECT_EQ(pongs(), 2) << "the updates after the restart wait for the next poll";
  EXPECT_EQ(state::read_offset("default"), ids[2]) << "three offsets written, the restart's last";
  EXPECT_TRUE(bench.logged("default restart requested; handing off to vardeko restart"));

  ASSERT_TRUE(testing_support::wait_until([&] { return std::filesystem::exists(bench.record); }));
  auto child = lines_of(bench.record);
  EXPECT_EQ(value(child, "args"), "restart");
  for (auto fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(value(child, fd), "/dev/null") << fd;
  EXPECT_EQ(value(child, "sid"), value(child, "pid")) << "the child leads a session of its own";
  EXPECT_EQ((" " + value(child, "fds")).find(" " + std::to_string(leaked) + " "), std::string::npos)
      << value(child, "fds") << ": nothing else inherited";
  ::close(leaked);
  bool kept = false;
  for (const auto& line : child) {
    if (!line.starts_with("env:")) continue;
    std::string upper = line;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_FALSE(upper.starts_with("ENV:TELEGRAM_BOT_TOKEN") || upper.starts_with("ENV:VARDEKO_BOT_TOKEN")) << line;
    kept = kept || line == "env:KEEP_ME=1";
  }
  EXPECT_TRUE(kept) << "the rest of the environment is handed on";

  EXPECT_TRUE(sign_in->wait(10.0).has_value()) << "pending sign-ins were cancelled";
  EXPECT_TRUE(harness_auth::pending_keys().empty());

  // The updates after the restart come again with the next poll; the
  // restart is not repeated.
  std::filesystem::remove(bench.record);
  EXPECT_EQ(runner->run_once(), 2);
  EXPECT_EQ(pongs(), 4);
  EXPECT_EQ(state::read_offset("default"), ids[4]);
  EXPECT_FALSE(std::filesystem::exists(bench.record));
}

TEST(BridgeRestart, AnOrdinaryUpdateHandsNothingOff) {
  RestartBench bench;
  auto runner = bench.runner();
  bench.server.push_text(42, "/a");
  EXPECT_EQ(runner->run_once(), 1);
  EXPECT_FALSE(runner->_launch_restart_after_offset());
  for (const auto& line : bench.log_lines()) EXPECT_EQ(line.find("restart"), std::string::npos) << line;
}

TEST(BridgeRestart, AChildThatCannotStartIsReportedAndNotRetried) {
  RestartBench bench;
  auto missing = bench.folder.tmp / "no-such-vardeko";
  auto runner = bench.runner([missing] { return missing.string(); });
  bench.server.push_text(42, "/restart");
  bench.server.push_text(42, "/d");
  EXPECT_EQ(runner->run_once(), 2) << "the batch goes on";
  std::string failure;
  for (const auto& line : bench.log_lines()) {
    if (line.starts_with("default restart handoff failed: ")) failure = line;
  }
  ASSERT_FALSE(failure.empty()) << testing::PrintToString(bench.log_lines());
  EXPECT_NE(failure.find("SpawnError: "), std::string::npos) << failure;
  std::string error_text = failure.substr(failure.find("SpawnError: ") + 12);
  ASSERT_TRUE(bench.server.wait_until([](const auto& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.method == "sendMessage"; });
  }));
  EXPECT_EQ(bench.sent(), (std::vector<std::string>{std::string(RESTART_FAILED_TEXT) + error_text}));
  EXPECT_EQ(std::string(RESTART_FAILED_TEXT), "\u26A0\uFE0F Couldn't restart the daemon: ");
  EXPECT_FALSE(runner->_launch_restart_after_offset()) << "the request was used up";
}

}  // namespace
}  // namespace vardeko::bridge
