#include "vardeko/agent/resident_run.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/agent_stand_ins.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/codex_history.hpp"
#include "vardeko/resident.hpp"

namespace vardeko::agent {
namespace {
namespace fs = std::filesystem;
using testing_support::StateFolder;

// A resident claude of this test's own: one turn per input line, each line
// kept in "<program>.input", the reply naming the turn and the process.
constexpr const char* RESIDENT_BODY =
    "n=0\n"
    "echo \"started $$\" >&2\n"
    "while IFS= read -r line; do\n"
    "  n=$((n+1))\n"
    "  printf '%s\\n' \"$line\" >> \"$0.input\"\n"
    "  echo \"{\\\"type\\\":\\\"assistant\\\",\\\"message\\\":{\\\"content\\\":[{\\\"type\\\":\\\"text\\\","
    "\\\"text\\\":\\\"Working on turn $n.\\\"}]}}\"\n"
    "  echo \"{\\\"type\\\":\\\"result\\\",\\\"subtype\\\":\\\"success\\\",\\\"is_error\\\":false,"
    "\\\"result\\\":\\\"reply $n from $$\\\"}\"\n"
    "done\n";

class ResidentRunTest : public ::testing::Test {
 protected:
  void TearDown() override { resident::pool().kill(key_); }
  std::string script(const std::string& name, const std::string& body) {
    fs::path path = state_.tmp / name;
    testing_support::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  ResidentOptions options() {
    ResidentOptions o;
    o.harness = "claude";
    o.idle_timeout = 600;
    o.max_timeout = 60;
    o.stream_mode = "chatty";
    o.on_progress = [this](const std::string& text) {
      chat_.push_back(text);
      return true;
    };
    return o;
  }
  std::string reply(const Outcome& outcome) { return (*outcome.result_event)["result"].get<std::string>(); }

  StateFolder state_{"resident-run"};
  std::string key_ = "test:resident-run:" + std::to_string(::getpid()) + ":" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::string> chat_;
};

TEST_F(ResidentRunTest, TurnsOfOneLaneShareOneProcess) {
  std::string program = script("resident-claude", RESIDENT_BODY);
  auto first = _execute_resident(key_, {program}, "first prompt", state_.tmp.path().string(), options());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->returncode, 0);
  EXPECT_EQ(first->timed_out, std::nullopt);
  std::string pid = reply(*first).substr(std::string("reply 1 from ").size());
  EXPECT_EQ(reply(*first), "reply 1 from " + pid);
  EXPECT_EQ(first->relayed, std::vector<std::string>{"Working on turn 1."});
  EXPECT_FALSE(first->prompt_sent) << "the resident outcome keeps the record's default";
  auto pooled = resident::pool().get(key_);
  ASSERT_TRUE(pooled);
  EXPECT_FALSE(pooled->proc->poll()) << "a clean turn leaves the process running";
  // The error stream is read on its own thread; let it catch up first.
  ASSERT_TRUE(testing_support::wait_until([&] { return !pooled->stderr_chunks().empty(); }));

  auto second = _execute_resident(key_, {program}, "second\nprompt", state_.tmp.path().string(), options());
  ASSERT_TRUE(second);
  EXPECT_EQ(reply(*second), "reply 2 from " + pid) << "the same process answered";
  EXPECT_EQ(second->relayed, std::vector<std::string>{"Working on turn 2."});
  EXPECT_EQ(second->stderr_text.find("started " + pid), std::string::npos)
      << "what the process wrote to standard error in earlier turns is not this turn's";
  std::string input = platform::files::read_file(program + ".input");
  EXPECT_EQ(input, resident::encode_user_line("first prompt") + resident::encode_user_line("second\nprompt"));
}

TEST_F(ResidentRunTest, AChangedLaunchReplacesTheProcessAndOtherVariablesDoNot) {
  std::string program = script("resident-claude", RESIDENT_BODY);
  auto o = options();
  o.extra_env = platform::env::Environment{{"VARDEKO_TURN_ACCESS", "a"}, {"OTHER", "1"}};
  auto first = _execute_resident(key_, {program}, "p", std::nullopt, o);
  o.extra_env = platform::env::Environment{{"VARDEKO_TURN_ACCESS", "a"}, {"OTHER", "2"}};
  auto same = _execute_resident(key_, {program}, "p", std::nullopt, o);
  o.extra_env = platform::env::Environment{{"VARDEKO_TURN_ACCESS", "b"}, {"OTHER", "2"}};
  auto fresh = _execute_resident(key_, {program}, "p", std::nullopt, o);
  ASSERT_TRUE(first && same && fresh);
  auto pid_of = [&](const Outcome& out) { return reply(out).substr(reply(out).find(" from ") + 6); };
  EXPECT_EQ(pid_of(*first), pid_of(*same));
  EXPECT_NE(pid_of(*same), pid_of(*fresh));
  EXPECT_EQ(reply(*fresh).substr(0, 7), "reply 1");
}

TEST_F(ResidentRunTest, AProcessThatDiedBetweenTurnsIsReplaced) {
  std::string program = script("resident-claude", RESIDENT_BODY);
  ASSERT_TRUE(_execute_resident(key_, {program}, "p", std::nullopt, options()));
  auto pooled = resident::pool().get(key_);
  ASSERT_TRUE(pooled);
  pooled->proc->kill();
  ASSERT_TRUE(pooled->proc->wait(5.0));
  auto next = _execute_resident(key_, {program}, "p", std::nullopt, options());
  ASSERT_TRUE(next);
  EXPECT_EQ(reply(*next).substr(0, 7), "reply 1");
}

TEST_F(ResidentRunTest, AStopBeforeThePromptEndsShortAndDropsTheProcess) {
  std::string program = script("resident-claude", RESIDENT_BODY);
  turnctl::TurnControl control;
  control.cancel();
  auto o = options();
  o.control = &control;
  auto outcome = _execute_resident(key_, {program}, "p", std::nullopt, o);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->timed_out, std::nullopt) << "not \"cancelled\"";
  EXPECT_EQ(outcome->stderr_text, "");
  EXPECT_FALSE(outcome->result_event);
  EXPECT_EQ(resident::pool().get(key_), nullptr);
  EXPECT_FALSE(fs::exists(program + ".input")) << "nothing was written";
}

TEST_F(ResidentRunTest, AStopDuringTheTurnStopsTheProcessForGood) {
  std::string slow = script("slow-claude", "while IFS= read -r line; do sleep 30; done\n");
  turnctl::TurnControl control;
  auto o = options();
  o.control = &control;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    control.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto outcome = _execute_resident(key_, {slow}, "p", std::nullopt, o);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(outcome) << "the full outcome";
  EXPECT_FALSE(outcome->result_event);
  EXPECT_EQ(resident::pool().get(key_), nullptr) << "the stopped process serves no later turn";
  EXPECT_TRUE(control.is_cancelled());
}

TEST_F(ResidentRunTest, TheSubmissionWindowClosingEndsTheTurnAsAbsolute) {
  std::string deaf = script("deaf-claude", "exec sleep 30\n");
  auto o = options();
  o.max_timeout = 0.3;
  auto outcome = _execute_resident(key_, {deaf}, std::string(4 * 1024 * 1024, 'x'), std::nullopt, o);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->timed_out, "absolute");
  EXPECT_FALSE(outcome->result_event);
  EXPECT_TRUE(testing_support::wait_until([&] { return resident::pool().get(key_) == nullptr; }));
}

TEST_F(ResidentRunTest, TheTurnsLimitsEndItAndDropTheProcess) {
  std::string mute = script("mute-claude", "while IFS= read -r line; do :; done\n");
  auto o = options();
  o.max_timeout = 1;
  o.idle_timeout = 0.2;
  auto outcome = _execute_resident(key_, {mute}, "p", std::nullopt, o);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->timed_out, "absolute");
  EXPECT_EQ(resident::pool().get(key_), nullptr);
}

TEST_F(ResidentRunTest, StartFailures) {
  EXPECT_THROW(_execute_resident(key_, {(state_.tmp / "missing").string()}, "p", std::nullopt, options()),
               platform::process::SpawnError);
  std::string not_executable = (state_.tmp / "plain-file").string();
  testing_support::write_file(not_executable, "no program");
  testing::internal::CaptureStderr();
  auto none = _execute_resident(key_, {not_executable}, "p", std::nullopt, options());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(none) << "the turn goes one-shot";
  EXPECT_EQ(log.rfind("[vardeko.agent] resident spawn failed: ", 0), 0u) << log;
}

TEST_F(ResidentRunTest, SubmissionFailures) {
  std::string program = script("resident-claude", RESIDENT_BODY);
  turnctl::TurnControl control;
  auto o = options();
  o.control = &control;
  o.submission_guard = []() -> ScopedGuard { throw access::AccessLockTimeout(access::LOCK_TIMED_OUT); };
  testing::internal::CaptureStderr();
  auto none = _execute_resident(key_, {program}, "p", std::nullopt, o);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vardeko.agent] resident write failed: access registry lock timed out\n");
  EXPECT_FALSE(none);
  EXPECT_EQ(resident::pool().get(key_), nullptr);

  o.submission_guard = []() -> ScopedGuard { throw codex_history::HistoryPreparationError("refused"); };
  EXPECT_THROW(_execute_resident(key_, {program}, "p", std::nullopt, o), codex_history::HistoryPreparationError);
  EXPECT_EQ(resident::pool().get(key_), nullptr);
}

// The resident stand-in claude, turn by turn: each turn reports only its own
// standard error, and output the process wrote after a turn's result never
// answers the next turn.
TEST_F(ResidentRunTest, NothingOfOneTurnLeaksIntoTheNext) {
  using testing_support::AgentStep;
  testing_support::ScopedEnv env;
  testing_support::AgentStandIns agents(state_.tmp / "agents");
  agents.install(env);
  agents.reply("claude", 1,
               {.steps = {AgentStep::err("turn one warning\n"), AgentStep::wait(0.3),
                          AgentStep::lines({testing_support::claude_text("Working on turn 1."),
                                            testing_support::claude_result("r-1", "one"),
                                            testing_support::claude_result("r-1", "stale")}),
                          AgentStep::err("turn one late note\n")}});
  agents.reply("claude", 2,
               {.steps = {AgentStep::err("turn two warning\n"), AgentStep::wait(0.3),
                          AgentStep::lines({testing_support::claude_result("r-1", "two")})}});
  const std::vector<std::string> argv{agents.program("claude"), "-p", "--input-format", "stream-json",
                                      "--output-format", "stream-json"};
  auto first = _execute_resident(key_, argv, "first prompt", state_.tmp.path().string(), options());
  ASSERT_TRUE(first);
  EXPECT_EQ(reply(*first), "one");
  EXPECT_EQ(first->relayed, std::vector<std::string>{"Working on turn 1."});
  EXPECT_EQ(first->stderr_text.find("turn two"), std::string::npos);
  auto pooled = resident::pool().get(key_);
  ASSERT_TRUE(pooled);
  ASSERT_TRUE(testing_support::wait_until([&] { return pooled->stderr_chunks().size() == 2; }));

  auto second = _execute_resident(key_, argv, "second prompt", state_.tmp.path().string(), options());
  ASSERT_TRUE(second);
  EXPECT_EQ(reply(*second), "two") << "the stale result of turn one was dropped";
  EXPECT_EQ(second->stderr_text, "turn two warning");
  EXPECT_TRUE(second->relayed.empty());
  auto calls = agents.calls();
  ASSERT_EQ(calls.size(), 1u) << "one process for both turns";
  EXPECT_EQ(calls[0].input, resident::encode_user_line("first prompt") + resident::encode_user_line("second prompt"));
}

// An error that leaves a resident turn takes the lane's process with it.
TEST_F(ResidentRunTest, AnErrorInsideTheTurnDropsTheProcess) {
  std::string program = script("resident-claude", RESIDENT_BODY);
  ASSERT_TRUE(_execute_resident(key_, {program}, "p", std::nullopt, options()));
  auto pooled = resident::pool().get(key_);
  ASSERT_TRUE(pooled);
  pid_t pid = pooled->proc->pid();
  pooled.reset();
  auto o = options();
  int readings = 0;
  o.clock = [&] {
    if (++readings > 3) throw std::runtime_error("clock broke");
    return 0.0;
  };
  EXPECT_THROW(_execute_resident(key_, {program}, "p", std::nullopt, o), std::runtime_error);
  EXPECT_EQ(resident::pool().get(key_), nullptr);
  EXPECT_TRUE(testing_support::wait_until([&] { return ::kill(pid, 0) != 0; })) << "stopped and collected";
}

}  // namespace
}  // namespace vardeko::agent
