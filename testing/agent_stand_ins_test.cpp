#include "testing/agent_stand_ins.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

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


// Reads what `fd` delivers within `timeout`; stops early at the end of the
// stream or once `until` has been read.
struct Drained {
  std::string text;
  bool ended = false;
};
Drained drain(int fd, std::chrono::milliseconds timeout, std::string_view until = {}) {
  Drained got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!until.empty() && got.text.find(until) != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      got.ended = true;
      break;
    }
    got.text.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(AgentStandInsTest, AScenarioInterleavesOutputStandardErrorAndWaits) {
  agents_.reply("codex", {.steps = {AgentStep::line(codex_success_events("t", "x")[0]), AgentStep::err("warming up\n"),
                                    AgentStep::wait(0.2), AgentStep::out("partial"), AgentStep::err("done\n")}});
  auto start = std::chrono::steady_clock::now();
  auto r = run({"codex", "exec", "--json", "-"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, codex_success_events("t", "x")[0].dump() + "\npartial");
  EXPECT_EQ(r.err, "warming up\ndone\n");
  agents_.reply("codex", {.steps = {AgentStep::out("before\n"), AgentStep::exit(7), AgentStep::out("never\n")}});
  auto quit = run({"codex", "exec", "-"});
  EXPECT_EQ(quit.status.code, 7);
  EXPECT_EQ(quit.out, "before\n");
}

TEST_F(AgentStandInsTest, IgnoringTerminationAndAGrandchildHoldingTheOutput) {
  agents_.reply("grok", {.events = {grok_text("hi")},
                         .steps = {AgentStep::grandchild(30), AgentStep::wait(30)},
                         .ignore_term = true});
  auto child = platform::process::spawn({.argv = {"grok", "--prompt-file", "/dev/stdin"},
                                         .stdin_mode = platform::process::Stdio::null,
                                         .new_session = true});
  Drained first = drain(child.stdout_fd(), 10s, "\n");
  EXPECT_EQ(first.text, grok_text("hi").dump() + "\n");
  ASSERT_TRUE(wait_until([&] { return !agents_.calls().empty() && agents_.calls()[0].grandchild_pid; }));
  pid_t grandchild = *agents_.calls()[0].grandchild_pid;
  ::kill(-child.pid(), SIGTERM);
  EXPECT_FALSE(child.wait_for(300ms)) << "the termination signal is ignored";
  EXPECT_FALSE(process_ended(grandchild)) << "by what it started too";
  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(child.wait_for(5s));
  EXPECT_EQ(child.status()->returncode(), -SIGKILL);
  ASSERT_TRUE(agents_.calls()[0].sleep_pid);
  ::kill(*agents_.calls()[0].sleep_pid, SIGKILL);
  EXPECT_FALSE(drain(child.stdout_fd(), 300ms).ended) << "the grandchild alone still holds the output";
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(drain(child.stdout_fd(), 5s).ended);
}

TEST_F(AgentStandInsTest, ARunThatNeverReadsItsInput) {
  const std::string big(1 << 20, 'p');
  agents_.reply("orv", {.steps = {AgentStep::wait(0.3)}, .read_input = false});
  auto r = run({"orv", "run", "--stdin"}, big);
  EXPECT_EQ(r.status.code, 0);
  agents_.reply("orv", {});
  auto reads = run({"orv", "run", "--stdin"}, big);
  auto calls = agents_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, "") << "nothing of the prompt was read";
  EXPECT_EQ(calls[1].input.size(), big.size()) << "by default a turn reads its whole input";
}

TEST_F(AgentStandInsTest, SessionFilesGoWhereTheToolsKeepThem) {
  const std::filesystem::path home = tmp_ / "home";
  const std::string cwd = "/srv/my proj.v2";
  SessionFile transcript = claude_transcript_file(home, cwd, "c-1", "Done.");
  SessionFile rollout = codex_rollout_file(home, "th-1", "Done.", "2025-03-04T05:06:07.000Z");
  std::vector<SessionFile> grok = grok_session_files(home, cwd, "g-1", "Done.");
  EXPECT_EQ(transcript.path, home / ".claude/projects/-srv-my-proj-v2/c-1.jsonl");
  EXPECT_EQ(rollout.path, home / ".codex/sessions/2025/03/04/rollout-2025-03-04T05-06-07-th-1.jsonl");
  EXPECT_EQ(grok[0].path, home / ".grok/sessions/%2Fsrv%2Fmy%20proj.v2/g-1/events.jsonl");
  EXPECT_EQ(grok[1].path, home / ".grok/sessions/%2Fsrv%2Fmy%20proj.v2/g-1/chat_history.jsonl");

  // The finished turn is the last assistant row, the task_complete row and
  // the turn_ended row of the three tools.
  auto rows = [](const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  };
  auto claude_rows = rows(transcript.content);
  EXPECT_EQ(claude_rows[2]["message"]["stop_reason"], "end_turn");
  EXPECT_EQ(claude_rows[2]["message"]["content"][1]["text"], "Done.");
  EXPECT_EQ(rows(rollout.content).back()["payload"]["type"], "task_complete");
  EXPECT_EQ(rows(grok[0].content).back()["outcome"], "completed");
  EXPECT_EQ(rows(grok[1].content).back()["content"], " Done. ");

  agents_.reply("claude", {.events = {claude_init("c-1")},
                           .steps = {AgentStep::file(transcript), AgentStep::file(grok[0]), AgentStep::file(grok[1]),
                                     AgentStep::file(rollout)}});
  ASSERT_EQ(run({"claude", "-p"}).status.code, 0);
  for (const SessionFile& file : {transcript, rollout, grok[0], grok[1]}) {
    EXPECT_EQ(platform::files::read_file_if_exists(file.path).value_or("<missing>"), file.content) << file.path;
  }
}

TEST_F(AgentStandInsTest, AResidentClaudeAnswersOneUserLinePerTurn) {
  agents_.reply("claude", 1, {.events = claude_success_events("r-1", "first"), .err = "turn one\n"});
  agents_.reply("claude", 2, {.events = claude_success_events("r-1", "second")});
  auto child = platform::process::spawn(
      {.argv = {"claude", "-p", "--input-format", "stream-json", "--output-format", "stream-json"},
       .stdin_mode = platform::process::Stdio::pipe,
       .new_session = true});
  auto say = [&](const std::string& line) { ASSERT_EQ(::write(child.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size())); };
  say("{\"type\":\"user\",\"n\":1}\n");
  Drained one = drain(child.stdout_fd(), 10s, "\"result\":\"first\"");
  EXPECT_NE(one.text.find("\"result\":\"first\""), std::string::npos) << one.text;
  EXPECT_FALSE(child.try_wait()) << "it stays for the next turn";
  say("{\"type\":\"user\",\"n\":2}\n");
  Drained two = drain(child.stdout_fd(), 10s, "\"result\":\"second\"");
  EXPECT_NE(two.text.find("\"result\":\"second\""), std::string::npos) << two.text;
  child.close_stdin();
  ASSERT_TRUE(child.wait_for(10s));
  EXPECT_EQ(child.status()->code, 0);
  EXPECT_EQ(drain(child.stderr_fd(), 1s).text, "turn one\n");
  auto calls = agents_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, "{\"type\":\"user\",\"n\":1}\n{\"type\":\"user\",\"n\":2}\n");
}

}  // namespace
}  // namespace testing_support
