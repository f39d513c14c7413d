#include "testing/agent_stand_ins.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.hpp"

namespace testing_support {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

class AgentStandInsTest : public ::testing::Test {
 protected:
  void SetUp() override { agents_.install(env_); }
  platform::process::RunResult run(Args argv, std::optional<std::string> input = std::string("prompt")) {
    return platform::process::run({.argv = std::move(argv), .input = std::move(input), .timeout = 30s});
  }
  TempDir tmp_{"agent-stand-ins"};
  ScopedEnv env_;
  AgentStandIns agents_{tmp_ / "agents"};
};

TEST_F(AgentStandInsTest, ScriptedRunsInOrderWithStatusAndStandardError) {
  agents_.reply("claude", {.events = claude_success_events("s1", "default")});
  agents_.reply("claude", 2, {.events = {{{"type", "result"}, {"is_error", true}}}, .status = 1, .err = "boom\n"});
  auto first = run({"claude", "-p", "--output-format", "stream-json"});
  EXPECT_EQ(first.status.code, 0);
  EXPECT_EQ(first.out.find("\"result\":\"default\"") != std::string::npos, true) << first.out;
  auto second = run({"claude", "-p"});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_EQ(second.err, "boom\n");
  EXPECT_EQ(second.out, "{\"is_error\":true,\"type\":\"result\"}\n");
  auto third = run({"claude", "-p"});
  EXPECT_EQ(third.status.code, 0) << "later runs fall back to the general reply";

  auto calls = agents_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Args{"-p", "--output-format", "stream-json"}));
  EXPECT_EQ(calls[0].input, "prompt");
  EXPECT_EQ(calls[0].question, "claude");
  EXPECT_EQ(calls[0].cwd, std::filesystem::current_path().string());
}

TEST_F(AgentStandInsTest, OtherCommandsAndUnscriptedQuestions) {
  agents_.reply("orv-capabilities", {.events = {orv_capabilities_document(true)}});
  auto caps = run({"orv", "capabilities", "--json"}, std::nullopt);
  EXPECT_EQ(caps.status.code, 0);
  EXPECT_EQ(nlohmann::json::parse(caps.out), orv_capabilities_document(true));
  auto unscripted = run({"grok", "--prompt-file", "/dev/stdin"});
  EXPECT_EQ(unscripted.status.code, 3);
  EXPECT_EQ(unscripted.err, "grok stand-in: no reply scripted for grok\n");
  auto calls = agents_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].question, "orv-capabilities");
  EXPECT_EQ(calls[0].input, "") << "other commands read nothing";
}

TEST_F(AgentStandInsTest, APromptOffStandardInputIsRefused) {
  agents_.reply("codex", {.events = codex_success_events("t", "x")});
  agents_.reply("grok", {.events = grok_success_events("g", "x")});
  agents_.reply("orv", {.events = orv_success_events("o", "x")});
  for (const Args& argv : {Args{"codex", "exec", "--json", "do it"}, Args{"grok", "--prompt-file", "/tmp/p"},
                           Args{"orv", "run", "--json"}}) {
    SCOPED_TRACE(argv[0]);
    auto r = run(argv);
    EXPECT_EQ(r.status.code, 64);
    EXPECT_EQ(r.err, argv[0] + " stand-in: the prompt must come from standard input\n");
  }
}

TEST_F(AgentStandInsTest, DelaysPartialInputAndRecordedEnvironment) {
  agents_.record_env({"OPENCODE_CONFIG_CONTENT", "UNSET_ONE", "bad name"});
  env_.set("OPENCODE_CONFIG_CONTENT", "{\"instructions\": [\"/n 1.md\"]}");
  env_.unset("UNSET_ONE");
  agents_.reply("opencode", {.events = opencode_success_events("s", "a"), .line_delay = 0.05, .stdin_lines = 1});
  auto start = std::chrono::steady_clock::now();
  auto r = run({"opencode", "run", "--format", "json"}, "line one\nline two\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status.code, 0);
  EXPECT_GE(took, 150ms) << "three lines, each followed by its delay";
  auto calls = agents_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, "line one\n");
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"OPENCODE_CONFIG_CONTENT", "{\"instructions\": [\"/n 1.md\"]}"}}));

  agents_.reply("grok", {.events = grok_success_events("g", "x"), .sleep_seconds = 30});
  auto slow = platform::process::run({.argv = {"grok", "--prompt-file", "/dev/stdin"},
                                      .input = std::string("p"),
                                      .new_process_group = true,
                                      .timeout = 300ms,
                                      .grace = 1s});
  EXPECT_TRUE(slow.timed_out);
  auto waited = agents_.calls().back();
  ASSERT_TRUE(waited.sleep_pid.has_value()) << "the waiting child is recorded for the test to check";
}

}  // namespace
}  // namespace testing_support
