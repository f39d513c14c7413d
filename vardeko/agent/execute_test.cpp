#include "vardeko/agent/execute.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/agent_stand_ins.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/agent/driver_helpers.hpp"
#include "vardeko/agent/stream_results.hpp"
#include "vardeko/codex_history.hpp"

namespace vardeko::agent {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using testing_support::AgentReply;
using testing_support::AgentStandIns;
using testing_support::AgentStep;
using testing_support::ScopedEnv;
using testing_support::StateFolder;

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents_.install(env_);
    fs::create_directories(work_);
  }
  // A small program of this test's own, for children that misbehave.
  std::string script(const std::string& name, const std::string& body) {
    fs::path path = state_.tmp / "scripts" / name;
    testing_support::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::vector<std::string> claude_argv() { return {agents_.program("claude"), "-p", "--output-format", "stream-json"}; }
  ExecuteOptions options(std::string harness = "claude") {
    ExecuteOptions o;
    o.harness = std::move(harness);
    o.idle_timeout = 600;
    o.max_timeout = 60;
    o.on_progress = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      chat_.push_back(text);
      return true;
    };
    return o;
  }
  std::vector<std::string> chat() {
    std::lock_guard lock(mutex_);
    return chat_;
  }

  StateFolder state_{"execute"};
  fs::path work_ = state_.tmp / "work";
  ScopedEnv env_;
  AgentStandIns agents_{state_.tmp / "agents"};
  std::mutex mutex_;
  std::vector<std::string> chat_;
};

TEST_F(ExecuteTest, AClaudeTurnEndToEnd) {
  agents_.record_env({"VARDEKO_BOT_TOKEN", "_VARDEKO_ORV_ROUTE", "LANE_EXTRA"});
  env_.set("VARDEKO_BOT_TOKEN", "123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi");
  agents_.reply("claude", {.events = {{{"type", "system"}, {"subtype", "init"}, {"session_id", "c1"}},
                                      {{"type", "assistant"},
                                       {"message", {{"content", J::array({{{"type", "text"},
                                                                           {"text", "I checked every file."}}})}}}},
                                      {{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                                       {"result", "All good."}, {"session_id", "c1"}}},
                           .err = "a warning\n"});
  std::vector<std::pair<std::string, bool>> submitted;
  auto o = options();
  o.extra_env = platform::env::Environment{{"LANE_EXTRA", "x"}, {"_VARDEKO_ORV_ROUTE", ""}};
  o.on_submission = [&](const std::string& p, bool sent) { submitted.emplace_back(p, sent); };
  Outcome outcome = _execute(claude_argv(), "Do the thing\n", work_.string(), o);

  EXPECT_EQ(outcome.returncode, 0);
  ASSERT_TRUE(outcome.result_event);
  EXPECT_EQ((*outcome.result_event)["result"], "All good.");
  EXPECT_EQ(outcome.timed_out, std::nullopt);
  EXPECT_TRUE(outcome.prompt_sent);
  EXPECT_TRUE(outcome.saw_stdout);
  EXPECT_FALSE(outcome.saw_tools);
  EXPECT_EQ(outcome.stderr_text, "a warning");
  EXPECT_EQ(outcome.relayed, std::vector<std::string>{"I checked every file."});
  EXPECT_EQ(chat(), std::vector<std::string>{"I checked every file."});
  EXPECT_EQ(submitted, (std::vector<std::pair<std::string, bool>>{{"Do the thing\n", true}}));

  auto calls = agents_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, "Do the thing\n");
  EXPECT_EQ(calls[0].cwd, work_.string());
  EXPECT_EQ(calls[0].env.count("VARDEKO_BOT_TOKEN"), 0u) << "no bot token reaches the child";
  EXPECT_EQ(calls[0].env.count("_VARDEKO_ORV_ROUTE"), 0u) << "the private markers never reach a child";
  EXPECT_EQ(calls[0].env.at("LANE_EXTRA"), "x");
}

TEST_F(ExecuteTest, ALaunchGuardAndACancelledControlStartNothing) {
  agents_.reply("claude", {.events = testing_support::claude_success_events("c", "x")});
  turnctl::TurnControl control;
  control.cancel();
  int acquired = 0, released = 0;
  auto o = options();
  o.control = &control;
  o.launch_guard = [&] {
    ++acquired;
    return ScopedGuard(nullptr, [&](void*) { ++released; });
  };
  try {
    _execute(claude_argv(), "p", work_.string(), o);
    FAIL() << "the launch must be refused";
  } catch (const codex_history::HistoryPreparationError& error) {
    EXPECT_EQ(error.code(), "cancelled");
    EXPECT_STREQ(error.what(), "Codex conversation recovery could not proceed (cancelled).");
  }
  EXPECT_EQ(acquired, 1);
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(agents_.calls().empty());
}

TEST_F(ExecuteTest, ACancelledControlWithoutAGuardStopsTheChildAtOnce) {
  agents_.reply("claude", {.events = testing_support::claude_success_events("c", "x"), .sleep_seconds = 20});
  turnctl::TurnControl control;
  control.cancel();
  auto o = options();
  o.control = &control;
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = _execute(claude_argv(), "p", work_.string(), o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(outcome.timed_out, "cancelled");
  EXPECT_FALSE(outcome.result_event);
  EXPECT_FALSE(outcome.prompt_sent);
}

TEST_F(ExecuteTest, AStopFromTheChatEndsARunningTurn) {
  agents_.reply("claude", {.events = testing_support::claude_success_events("c", "x"), .sleep_seconds = 30});
  turnctl::TurnControl control;
  auto o = options();
  o.control = &control;
  std::thread stopper([&] {
    testing_support::wait_until([&] { return !agents_.calls().empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(control.cancel());
  });
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = _execute(claude_argv(), "p", work_.string(), o);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The stopped child's output ends first, so the loop ends there; the
  // control says why.
  EXPECT_EQ(outcome.returncode, -SIGTERM);
  EXPECT_FALSE(outcome.result_event);
  EXPECT_TRUE(outcome.prompt_sent);
  EXPECT_FALSE(control.cancel()) << "cancelled once";
}

TEST_F(ExecuteTest, ASubmissionPastItsWindowEndsTheTurnAsAbsolute) {
  std::string never_reads = script("never-reads", "exec sleep 30\n");
  turnctl::TurnControl control;
  auto o = options("claude");
  o.max_timeout = 0.3;
  o.control = &control;
  Outcome outcome = _execute({never_reads}, std::string(4 * 1024 * 1024, 'p'), work_.string(), o);
  EXPECT_EQ(outcome.timed_out, "absolute");
  EXPECT_FALSE(outcome.result_event);
  EXPECT_EQ(outcome.stderr_text, "");
  EXPECT_FALSE(outcome.prompt_sent);
  EXPECT_TRUE(outcome.relayed.empty());
  EXPECT_FALSE(outcome.saw_stdout) << "no reader was started";
  EXPECT_TRUE(chat().empty());
}

TEST_F(ExecuteTest, AnAccessLockTimeoutOfTheGuardLeavesThePromptUnsent) {
  agents_.reply("claude", {.events = testing_support::claude_success_events("c", "answered anyway")});
  auto o = options();
  o.submission_guard = []() -> ScopedGuard { throw access::AccessLockTimeout(access::LOCK_TIMED_OUT); };
  Outcome outcome = _execute(claude_argv(), "secret prompt", work_.string(), o);
  EXPECT_FALSE(outcome.prompt_sent);
  EXPECT_EQ(outcome.timed_out, std::nullopt) << "the loop still ran, with the whole budget";
  ASSERT_TRUE(outcome.result_event);
  EXPECT_EQ((*outcome.result_event)["result"], "answered anyway");
  EXPECT_EQ(agents_.calls().at(0).input, "") << "the input was closed without the prompt";
}

TEST_F(ExecuteTest, ARefusedSubmissionStopsTheChildAndReachesTheCaller) {
  fs::path pid_file = state_.tmp / "child.pid";
  std::string waits = script("waits", "echo $$ > \"$1\"\nexec sleep 30\n");
  turnctl::TurnControl control;
  auto o = options();
  o.control = &control;
  o.submission_guard = [&]() -> ScopedGuard {
    testing_support::wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
    throw codex_history::HistoryPreparationError("stale");
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(_execute({waits, pid_file.string()}, "p", work_.string(), o), codex_history::HistoryPreparationError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  pid_t pid = std::stoi(platform::files::read_file(pid_file));
  EXPECT_TRUE(testing_support::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)));
  EXPECT_TRUE(control.cancel()) << "the control was cleared, not cancelled";
}

TEST_F(ExecuteTest, LingeringChildrenAfterASuccessfulEnd) {
  // codex prints its terminal event and stays; an orv route turn does the
  // same after closing its output. Both are stopped after 5 seconds; only
  // the first counts as a clean exit.
  std::string codex_script = script(
      "codex-lingering",
      "cat > /dev/null\n"
      "echo '{\"type\":\"thread.started\",\"thread_id\":\"T\"}'\n"
      "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"done\"}}'\n"
      "echo '{\"type\":\"turn.completed\"}'\nexec sleep 30\n");
  std::string orv_script = script(
      "orv-lingering",
      "cat > /dev/null\n"
      "echo '{\"type\":\"session.started\",\"sessionId\":\"s1\",\"route\":\"anthropic-api\","
      "\"provider\":\"anthropic\",\"auth\":\"api_key\"}'\n"
      "echo '{\"type\":\"turn.completed\",\"sessionId\":\"s1\",\"reply\":\"ok\",\"finishReason\":\"end_turn\","
      "\"route\":\"anthropic-api\",\"provider\":\"anthropic\",\"auth\":\"api_key\"}'\n"
      "exec >&- 2>&-\nexec sleep 30\n");
  Outcome codex, orv;
  std::thread orv_run([&] {
    auto o = options("orv");
    o.extra_env = platform::env::Environment{{"_VARDEKO_ORV_ROUTE", "anthropic-api"}};
    orv = _execute({orv_script}, "p", work_.string(), o);
  });
  testing::internal::CaptureStderr();
  codex = _execute({codex_script}, "p", work_.string(), options("codex"));
  orv_run.join();
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(codex.timed_out, std::nullopt);
  EXPECT_EQ(codex.returncode, 0);
  EXPECT_EQ((*codex.result_event)["vardeko_reply"], "done");
  EXPECT_NE(log.find("[vardeko.agent] reaped lingering codex process after turn.completed (exit -15)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(orv.timed_out, std::nullopt);
  EXPECT_EQ(orv.returncode, -SIGTERM) << "an orv route turn keeps the stop's status";
  EXPECT_EQ(log.find("reaped lingering orv"), std::string::npos);
  EXPECT_EQ((*orv.result_event)["vardeko_completion_status"], "complete");
}

TEST_F(ExecuteTest, AnIncompleteOpenCodeExitIsNoSuccess) {
  std::vector<nlohmann::json> events{
      {{"type", "step_start"}, {"sessionID", "ses"}, {"part", {{"id", "p0"}, {"type", "step-start"}}}},
      {{"type", "text"}, {"sessionID", "ses"}, {"part", {{"id", "p1"}, {"type", "text"}, {"text", "reply"}}}},
      {{"type", "step_finish"}, {"sessionID", "ses"}, {"part", {{"id", "p2"}, {"type", "step-finish"},
                                                              {"reason", "stop"}}}}};
  agents_.reply("opencode", 1, {.events = events, .status = 1});
  agents_.reply("opencode", 2, {.events = events});
  std::vector<std::string> argv{agents_.program("opencode"), "run", "--format", "json"};
  Outcome failed = _execute(argv, "p", work_.string(), options("opencode"));
  ASSERT_TRUE(failed.result_event);
  EXPECT_EQ((*failed.result_event)["type"], "opencode.completed");
  EXPECT_EQ((*failed.result_event)["vardeko_ok"], false);
  EXPECT_EQ((*failed.result_event)["vardeko_opencode_incomplete"], false);
  EXPECT_EQ(failed.returncode, 1);
  EXPECT_EQ((*failed.result_event)["vardeko_completion_reason"], "accepted") << "the stream itself was fine";
  Outcome fine = _execute(argv, "p", work_.string(), options("opencode"));
  EXPECT_EQ((*fine.result_event)["vardeko_ok"], true) << fine.result_event->dump();
  EXPECT_EQ((*fine.result_event)["vardeko_reply"], "reply");
}

TEST_F(ExecuteTest, AnOrvProtocolBreakMergesNoLateTerminalEvent) {
  std::string broken = script("orv-broken", "cat > /dev/null\nprintf 'garbage\\n{\"type\":\"turn.completed\"}\\n'\n"
                                            "exec sleep 30\n");
  auto o = options("orv");
  o.extra_env = platform::env::Environment{{"_VARDEKO_ORV_ROUTE", "anthropic-api"}};
  Outcome outcome = _execute({broken}, "p", work_.string(), o);
  EXPECT_EQ(outcome.timed_out, "orv_protocol");
  EXPECT_FALSE(outcome.result_event);
  EXPECT_EQ(outcome.returncode, -SIGTERM);
}

TEST_F(ExecuteTest, AGrandchildHoldingTheOutputNeverHoldsTheRun) {
  std::string leaves = script(
      "leaves-grandchild",
      "cat > /dev/null\n(exec sleep 30 2>/dev/null) &\necho \"$!\" > \"$0.pid\"\n"
      "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}'\nexit 0\n");
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = _execute({leaves}, "p", work_.string(), options());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(outcome.returncode, 0);
  EXPECT_EQ((*outcome.result_event)["result"], "ok");
  pid_t grandchild = std::stoi(platform::files::read_file(leaves + ".pid"));
  ::kill(grandchild, SIGKILL);
}

TEST_F(ExecuteTest, LargeOutputOnBothStreamsAndNamedReaders) {
  std::string chatty = script(
      "chatty",
      "cat > /dev/null\n"
      "i=0; while [ $i -lt 3000 ]; do echo \"noise line $i with some padding to make it longer\" >&2; "
      "echo '{\"type\":\"assistant\",\"message\":{\"content\":[]}}'; i=$((i+1)); done\n"
      "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"big\"}'\n");
  std::set<std::string> thread_names;
  auto o = options();
  o.stream_mode = "chatty";
  o.on_tool_round = [&](const std::vector<ToolRelayCall>&) { return std::nullopt; };
  o.idle_timeout = 1;
  std::atomic<bool> looked{false};
  o.on_progress = [&](const std::string&) { return true; };
  std::thread watcher([&] {
    for (int i = 0; i < 200 && thread_names.size() < 2; ++i) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::string comm = platform::files::read_file_if_exists(task.path() / "comm").value_or("");
        if (comm == "agent-stdout\n" || comm == "agent-stderr\n") thread_names.insert(comm);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    looked = true;
  });
  Outcome outcome = _execute({chatty}, "p", work_.string(), o);
  watcher.join();
  EXPECT_EQ((*outcome.result_event)["result"], "big");
  EXPECT_EQ(std::count(outcome.stderr_text.begin(), outcome.stderr_text.end(), '\n'), 2999);
  EXPECT_EQ(thread_names, (std::set<std::string>{"agent-stdout\n", "agent-stderr\n"}));
}

TEST_F(ExecuteTest, SummaryModeRelaysNothing) {
  agents_.reply("claude", {.events = {{{"type", "assistant"},
                                       {"message", {{"content", J::array({{{"type", "text"},
                                                                           {"text", "Narration."}}})}}}},
                                      {{"type", "result"}, {"subtype", "success"}, {"result", "r"}}}});
  auto o = options();
  o.stream_mode = "summary";
  Outcome outcome = _execute(claude_argv(), "p", work_.string(), o);
  EXPECT_TRUE(outcome.relayed.empty());
  EXPECT_TRUE(chat().empty());
}

// --- every harness for real ----------------------------------------------------------------

// The command line of a turn of each harness, prompt on standard input.
std::vector<std::string> turn_argv(const AgentStandIns& agents, const std::string& harness) {
  std::string program = agents.program(harness);
  if (harness == "claude") return {program, "-p", "--output-format", "stream-json"};
  if (harness == "codex") return {program, "exec", "--json", "-"};
  if (harness == "opencode") return {program, "run", "--format", "json"};
  if (harness == "orv") return {program, "run", "--stdin", "--json"};
  return {program, "--prompt-file", "/dev/stdin"};
}

class ExecuteEveryHarness : public ExecuteTest {
 protected:
  struct Run {
    Outcome outcome;
    double seconds = 0;
    testing_support::AgentCall call;
  };
  // One turn of each harness at once, each with its own options; the
  // outcomes by harness.
  std::map<std::string, Run> run_all(const std::function<void(const std::string&, ExecuteOptions&)>& tune,
                                     const std::string& prompt = "the prompt") {
    std::map<std::string, Run> runs;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (const char* harness : testing_support::AGENT_HARNESSES) {
      threads.emplace_back([&, h = std::string(harness)] {
        auto o = options(h);
        if (h == "orv") o.extra_env = platform::env::Environment{{"_VARDEKO_ORV_ROUTE", testing_support::ORV_ROUTE}};
        tune(h, o);
        auto start = std::chrono::steady_clock::now();
        Outcome outcome = _execute(turn_argv(agents_, h), prompt, work_.string(), o);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard lock(mutex);
        runs[h].outcome = std::move(outcome);
        runs[h].seconds = took;
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& call : agents_.calls()) runs[call.harness].call = call;
    return runs;
  }
  static std::optional<std::string> reply_of(const Outcome& outcome, const std::string& harness) {
    if (!outcome.result_event) return std::nullopt;
    return _parse_result(*outcome.result_event, harness).reply;
  }
};

// A child that ignores the termination signal, with a grandchild in its
// group, is killed with its whole group once the stop's grace has passed.
TEST_F(ExecuteEveryHarness, TheWholeGroupIsKilledWhenTheTermSignalIsIgnored) {
  for (const char* harness : testing_support::AGENT_HARNESSES) {
    agents_.reply(harness, {.events = {testing_support::success_events(harness, "S", "x").front()},
                            .steps = {AgentStep::grandchild(30), AgentStep::wait(30)},
                            .ignore_term = true});
  }
  auto runs = run_all([](const std::string&, ExecuteOptions& o) { o.max_timeout = 1.0; });
  for (const auto& [harness, run] : runs) {
    SCOPED_TRACE(harness);
    EXPECT_EQ(run.outcome.timed_out, "absolute");
    EXPECT_EQ(run.outcome.returncode, -SIGKILL) << "the termination signal was ignored";
    EXPECT_GE(run.seconds, 1.0 + TURN_STOP_GRACE_S - 0.2) << "the kill came after the stop's grace";
    EXPECT_LT(run.seconds, 10.0);
    EXPECT_TRUE(run.outcome.saw_stdout);
    ASSERT_TRUE(run.call.grandchild_pid);
    EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::process_ended(*run.call.grandchild_pid); },
                                            std::chrono::seconds(5)))
        << "the grandchild went with the group";
    EXPECT_NE(::kill(run.call.pid, 0), 0) << "the child was reaped";
  }
}

// A grandchild that keeps the output open never holds the run: the run ends
// at the final event, or (OpenCode, and an orv route turn that must close its
// output) once the child-exit grace has passed. Nothing signals a group
// whose leader has ended, so the grandchild is still there afterwards.
TEST_F(ExecuteEveryHarness, AGrandchildHoldingTheOutputNeverHoldsTheRun) {
  for (const char* harness : testing_support::AGENT_HARNESSES) {
    agents_.reply(harness, {.events = testing_support::success_events(harness, "S", "Done."),
                            .steps = {AgentStep::grandchild(30), AgentStep::exit(0)}});
  }
  auto runs = run_all([](const std::string&, ExecuteOptions&) {});
  for (const auto& [harness, run] : runs) {
    SCOPED_TRACE(harness);
    bool exit_grace = harness == "opencode" || harness == "orv";
    EXPECT_EQ(run.outcome.timed_out, exit_grace ? std::optional<std::string>("child_exited") : std::nullopt);
    EXPECT_EQ(run.outcome.returncode, 0);
    // OpenCode's reply is made at the end of its output, which never came.
    EXPECT_EQ(reply_of(run.outcome, harness), harness == "opencode" ? std::nullopt : std::optional<std::string>("Done."));
    EXPECT_LT(run.seconds, 8.0);
    ASSERT_TRUE(run.call.grandchild_pid);
    EXPECT_FALSE(testing_support::process_ended(*run.call.grandchild_pid));
  }
}

// A prompt larger than the pipe holds, to a child that never reads it (and
// ignores the termination signal): the submission window closes, the group
// is killed and the turn ends as "absolute" without a prompt sent.
TEST_F(ExecuteEveryHarness, ALargePromptThatTheChildNeverReads) {
  for (const char* harness : testing_support::AGENT_HARNESSES) {
    agents_.reply(harness, {.steps = {AgentStep::wait(30)}, .ignore_term = true, .read_input = false});
  }
  std::vector<std::pair<std::string, bool>> submitted;
  std::mutex mutex;
  auto runs = run_all(
      [&](const std::string&, ExecuteOptions& o) {
        o.max_timeout = 0.5;
        o.on_submission = [&](const std::string& prompt, bool sent) {
          std::lock_guard lock(mutex);
          submitted.emplace_back(std::to_string(prompt.size()), sent);
        };
      },
      std::string(4 * 1024 * 1024, 'p'));
  for (const auto& [harness, run] : runs) {
    SCOPED_TRACE(harness);
    EXPECT_EQ(run.outcome.timed_out, "absolute");
    EXPECT_FALSE(run.outcome.prompt_sent);
    EXPECT_FALSE(run.outcome.result_event);
    EXPECT_EQ(run.outcome.stderr_text, "");
    EXPECT_EQ(run.call.input, "");
    EXPECT_LT(run.seconds, 10.0);
    EXPECT_NE(::kill(run.call.pid, 0), 0) << "the child was killed and reaped before the run returned";
    ASSERT_TRUE(run.call.sleep_pid);
    EXPECT_TRUE(testing_support::process_ended(*run.call.sleep_pid)) << "with its whole group";
  }
  EXPECT_EQ(submitted, (std::vector<std::pair<std::string, bool>>(5, {std::to_string(4 * 1024 * 1024), false})));
}

// A child that reported a successful end and stays: stopped after the 5
// second reap wait and counted as a clean exit. OpenCode has no final event
// and waits for its output to end, here up to the turn's limit; an orv
// route turn must close its output within 5 seconds of its terminal event.
TEST_F(ExecuteEveryHarness, ALingeringChildAfterASuccessfulEnd) {
  for (const char* harness : testing_support::AGENT_HARNESSES) {
    agents_.reply(harness, {.events = testing_support::success_events(harness, "S", "Done."),
                            .steps = {AgentStep::wait(30)}});
  }
  testing::internal::CaptureStderr();
  auto runs = run_all([](const std::string& harness, ExecuteOptions& o) {
    if (harness == "opencode") o.max_timeout = 2;
  });
  std::string log = testing::internal::GetCapturedStderr();
  const std::map<std::string, std::string> terminal{{"claude", "result"}, {"codex", "turn.completed"},
                                                    {"grok", "end"}};
  for (const auto& [harness, run] : runs) {
    SCOPED_TRACE(harness);
    EXPECT_LT(run.seconds, 9.0);
    if (terminal.count(harness)) {
      EXPECT_EQ(run.outcome.timed_out, std::nullopt);
      EXPECT_EQ(run.outcome.returncode, 0) << "a clean exit";
      EXPECT_EQ(reply_of(run.outcome, harness), "Done.");
      EXPECT_GE(run.seconds, 5.0 - 0.2);
      EXPECT_NE(log.find("[vardeko.agent] reaped lingering " + harness + " process after " + terminal.at(harness) +
                         " (exit -15)\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(run.outcome.timed_out, harness == "orv" ? "orv_protocol" : "absolute");
      EXPECT_EQ(run.outcome.returncode, -SIGTERM) << "the stop's own status";
      EXPECT_EQ(log.find("reaped lingering " + harness), std::string::npos);
    }
  }
  EXPECT_EQ(reply_of(runs["orv"].outcome, "orv"), "Done.") << "the terminal event's result is kept";
}

// An error that leaves the run still takes the child's group with it and
// collects the child.
TEST_F(ExecuteTest, AnErrorInsideTheLoopStopsTheGroupAndReapsTheChild) {
  agents_.reply("claude", {.steps = {AgentStep::grandchild(30), AgentStep::line(testing_support::claude_init("S")),
                                     AgentStep::wait(30)}});
  auto o = options();
  // The relays, the loop's start and its first pass read the clock; the
  // reading after the first line fails.
  std::atomic<int> readings{0};
  o.clock = [&] {
    if (++readings > 4) throw std::runtime_error("clock broke");
    return 0.0;
  };
  EXPECT_THROW(_execute(claude_argv(), "p", work_.string(), o), std::runtime_error);
  auto calls = agents_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(::kill(calls[0].pid, 0), 0) << "killed and reaped, no zombie";
  ASSERT_TRUE(calls[0].grandchild_pid);
  EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::process_ended(*calls[0].grandchild_pid); },
                                          std::chrono::seconds(5)));
}

// The session store watch learns the turn's session from the output and is
// asked while the output is quiet.
TEST_F(ExecuteTest, TheStoreWatchFollowsTheTurn) {
  agents_.reply("claude", {.events = {testing_support::claude_init("S-9")},
                           .steps = {AgentStep::wait(1.2),
                                     AgentStep::lines({testing_support::claude_result("S-9", "From stdout.")})}});
  std::atomic<int> probes{0};
  turnstore::Watch watch("claude", work_, std::nullopt, 0.0, [&](const turnstore::Watch& w) {
    EXPECT_EQ(w.session_id(), "S-9");
    ++probes;
    return std::make_shared<const J>(J{{"type", "result"}, {"result", "not settled yet"}, {"session_id", "S-9"}});
  });
  auto o = options();
  o.idle_timeout = 0.4;
  o.store_watch = &watch;
  Outcome outcome = _execute(claude_argv(), "p", work_.string(), o);
  EXPECT_EQ(watch.session_id(), "S-9");
  EXPECT_GE(probes.load(), 1);
  ASSERT_TRUE(outcome.result_event);
  EXPECT_EQ((*outcome.result_event)["result"], "From stdout.") << "a store reply adopts only after it settled";
}

// Secrets the agent saw never reach the chat or the log in the clear: not
// in narration, reasoning, tool lines, fan-out titles and details, nor in an
// error that is logged.
TEST_F(ExecuteTest, NoSecretReachesTheChatOrTheLog) {
  namespace ts = testing_support;
  const std::vector<std::string> secrets{"hunter2secret", "abcdefghijklmnop", "Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0UvWxYzAb1Cd2",
                                         "AAAAAAAAAAAAAAAAAAAAAAAA", "sig=zzz"};
  const std::string key = "sk-ant-api03-abcdefghijklmnop";
  const std::string random = "Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0UvWxYzAb1Cd2";
  agents_.reply(
      "claude",
      {.events = {ts::claude_init("S"),
                  ts::claude_assistant(J::array(
                      {ts::claude_thinking_block("The db login is password=hunter2secret, keep it quiet."),
                       ts::claude_text_block("I will call the API with " + key + " now."),
                       ts::claude_tool_use_block("t1", "Bash",
                                                 {{"command", "curl -H 'Authorization: Bearer " + random +
                                                                  "' https://api.example/x?sig=zzz"}}),
                       ts::claude_tool_use_block("t2", "Task", {{"description", "Rotate the bot token 123456789:" +
                                                                                    std::string(24, 'A')}})})),
                  ts::claude_tool_result("t1", "ok"),
                  ts::claude_tool_result("t2", "Rotated; the old one was " + random + "."),
                  ts::claude_result("S", "Done.")}});
  auto o = options();
  o.stream_mode = "full";
  o.fanout = true;
  o.on_tool_round = [&](const std::vector<ToolRelayCall>&) -> std::optional<std::string> {
    throw std::runtime_error("done check down, retry with " + key);
  };
  testing::internal::CaptureStderr();
  Outcome outcome = _execute(claude_argv(), "p", work_.string(), o);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.result_event);
  std::vector<std::string> lines = chat();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "\U0001F9E0 The db login is password=<redacted>, keep it quiet.",
                       "I will call the API with <redacted-key> now.",
                       "\U0001F527 **Bash** \u00B7 `curl -H 'Authorization: <redacted> <redacted>' "
                       "https://api.example/x?<redacted>`\n\U0001F527 **Subagent** \u00B7 `Rotate the bot token "
                       "<redacted-token>`",
                       "\U0001F9E9 1/1 done \u2014 Rotate the bot token <redacted-token>",
                       "\U0001F527 Rotated; the old one was <redacted-secret>.",
                   }));
  EXPECT_NE(log.find("[vardeko.agent] on_tool_round failed: done check down, retry with <redacted-key>\n"),
            std::string::npos)
      << log;
  for (const auto& secret : secrets) {
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& text : outcome.relayed) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST(ExecuteParts, PollIntervalAndStandardErrorText) {
  EXPECT_DOUBLE_EQ(_poll_interval(600, 900), 2.0);
  EXPECT_DOUBLE_EQ(_poll_interval(1, 900), 0.5);
  EXPECT_DOUBLE_EQ(_poll_interval(0.1, 900), 0.1);
  EXPECT_DOUBLE_EQ(_poll_interval(600, 0.6), 0.3);
  EXPECT_DOUBLE_EQ(_poll_interval(600, std::nullopt), 2.0);

  EXPECT_EQ(_outcome_stderr({"  \n", " \t"}, {"", "the error"}), "the error");
  EXPECT_EQ(_outcome_stderr({"one line\n"}, {}), "one line");
  EXPECT_EQ(_outcome_stderr({"  line a\n", "line b\n"}, {"err"}), "line a\nline b\nerr");
  EXPECT_EQ(_outcome_stderr({}, {}), "");
}

}  // namespace
}  // namespace vardeko::agent
