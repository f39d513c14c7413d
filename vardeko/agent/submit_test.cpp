#include "vardeko/agent/submit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/state_folder.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/codex_history.hpp"

namespace vardeko::agent {
namespace {
using namespace std::chrono_literals;
using testing_support::LockHolder;
using testing_support::StateFolder;

std::string helper() { return testing_support::helper_program().string(); }

// A child that copies its input to its output, and what it copied.
struct Reader {
  std::shared_ptr<procs::Process> proc =
      procs::spawn_group({helper(), "cat"}, {.stdin_mode = procs::Stdio::pipe, .stdout_mode = procs::Stdio::pipe});
  ChildInput input{*proc};
  std::string received() {
    proc->close_stdin();
    procs::LineReader reader(proc->take_stdout());
    std::string out;
    while (auto line = reader.next()) out += *line;
    proc->wait(10.0);
    return out;
  }
};

// Counts the calls of the callbacks of one submission.
struct Calls {
  std::atomic<int> cancel{0};
  std::vector<std::pair<std::string, bool>> submitted;
  std::function<void()> cancel_fn() {
    return [this] { ++cancel; };
  }
  std::function<void(const std::string&, bool)> submission_fn() {
    return [this](const std::string& prompt, bool sent) { submitted.emplace_back(prompt, sent); };
  }
};

TEST(SubmitPrompt, WithoutAWindowThePromptIsWrittenWithoutATimer) {
  Reader child;
  Calls calls;
  auto result = _submit_prompt(child.input, "hello\nworld\n",
                               {.max_timeout = std::nullopt, .cancel = calls.cancel_fn(),
                                .on_submission = calls.submission_fn()});
  EXPECT_EQ(result, (PromptSubmission{.sent = true, .timed_out = false, .remaining = std::nullopt}));
  EXPECT_TRUE(child.proc->has_stdin()) << "the stream stays open";
  EXPECT_EQ(child.received(), "hello\nworld\n");
  EXPECT_EQ(calls.cancel, 0);
  EXPECT_EQ(calls.submitted, (std::vector<std::pair<std::string, bool>>{{"hello\nworld\n", true}}));
}

TEST(SubmitPrompt, AWindowThatIsClosedFromTheStartStopsTheRunAndWritesNothing) {
  for (double max_timeout : {0.0, -3.0}) {
    Reader child;
    Calls calls;
    auto result = _submit_prompt(child.input, "never\n",
                                 {.max_timeout = max_timeout, .cancel = calls.cancel_fn(),
                                  .on_submission = calls.submission_fn()});
    EXPECT_EQ(result, (PromptSubmission{.sent = false, .timed_out = true, .remaining = 0.0}));
    EXPECT_EQ(calls.cancel, 1);
    EXPECT_TRUE(calls.submitted.empty());
    EXPECT_EQ(child.received(), "");
  }
}

TEST(SubmitPrompt, WrittenInTimeLeavesTheRestOfTheWindow) {
  Reader child;
  auto result = _submit_prompt(child.input, "p\n", {.max_timeout = 30.0, .cancel = [] {}});
  EXPECT_TRUE(result.sent);
  EXPECT_FALSE(result.timed_out);
  ASSERT_TRUE(result.remaining);
  EXPECT_GT(*result.remaining, 25.0);
  EXPECT_LE(*result.remaining, 30.0);
  EXPECT_EQ(child.received(), "p\n");
}

TEST(SubmitPrompt, ARunCancelledBeforehandWritesNothingAndCallsNothing) {
  Reader child;
  Calls calls;
  bool guard_entered = false;
  auto result = _submit_prompt(child.input, "x\n",
                               {.submission_guard =
                                    [&] {
                                      guard_entered = true;
                                      return ScopedGuard();
                                    },
                                .max_timeout = 60.0,
                                .cancel = calls.cancel_fn(),
                                .cancelled = [] { return true; },
                                .on_submission = calls.submission_fn()});
  EXPECT_TRUE(guard_entered);
  EXPECT_FALSE(result.sent);
  EXPECT_FALSE(result.timed_out);
  ASSERT_TRUE(result.remaining);
  EXPECT_GT(*result.remaining, 50.0);
  EXPECT_EQ(calls.cancel, 0);
  EXPECT_TRUE(calls.submitted.empty());
  EXPECT_EQ(child.received(), "");
}

TEST(SubmitPrompt, TheGuardWaitsForTheAccessLockOnlyInsideTheWindow) {
  StateFolder state("submit-guard");
  LockHolder holder(access::access_file().parent_path() / "access.lock");
  ASSERT_TRUE(holder.locked());
  auto guard = [] {
    return ScopedGuard(std::make_shared<access::Transaction>(
        access::TransactionOptions{.timeout = access::submission_time_remaining()}));
  };

  // Not cancelled: the lock timeout reaches the caller, and nothing is written.
  Reader child;
  Calls calls;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(_submit_prompt(child.input, "x\n",
                              {.submission_guard = guard, .max_timeout = 0.3, .cancel = calls.cancel_fn(),
                               .on_submission = calls.submission_fn()}),
               access::AccessLockTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(calls.cancel, 0);
  EXPECT_EQ(child.received(), "");
  EXPECT_EQ(access::submission_time_remaining(), std::nullopt) << "the window closes with the call";

  // Cancelled while it waits: a quiet "not sent".
  Reader second;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  auto result = _submit_prompt(second.input, "y\n",
                               {.submission_guard = guard, .max_timeout = 30.0, .cancel = [] {},
                                .cancelled = [&] { return stop.load(); }});
  stopper.join();
  EXPECT_FALSE(result.sent);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(second.received(), "");
}

TEST(SubmitPrompt, OtherGuardErrorsReachTheCaller) {
  Reader child;
  EXPECT_THROW(_submit_prompt(child.input, "x\n",
                              {.submission_guard = []() -> ScopedGuard {
                                 throw codex_history::HistoryPreparationError("refused");
                               },
                               .max_timeout = 5.0,
                               .cancel = [] {}}),
               codex_history::HistoryPreparationError);
  EXPECT_EQ(child.received(), "");
}

TEST(SubmitPrompt, AChildThatExitedBeforeReadingGetsNothingSent) {
  auto proc = procs::spawn_group({helper(), "exit", "0"}, {.stdin_mode = procs::Stdio::pipe});
  ASSERT_EQ(proc->wait(10.0), 0);
  ChildInput input(*proc);
  Calls calls;
  auto result = _submit_prompt(input, "late\n",
                               {.max_timeout = 20.0, .cancel = calls.cancel_fn(), .on_submission = calls.submission_fn()});
  EXPECT_FALSE(result.sent);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.remaining && *result.remaining > 10.0);
  EXPECT_EQ(calls.submitted, (std::vector<std::pair<std::string, bool>>{{"late\n", false}}));
  EXPECT_EQ(calls.cancel, 0);
}

TEST(SubmitPrompt, AChildThatNeverReadsIsStoppedWhenTheWindowCloses) {
  auto proc = procs::spawn_group({"sh", "-c", "exec sleep 30"}, {.stdin_mode = procs::Stdio::pipe});
  ChildInput input(*proc);
  Calls calls;
  std::string prompt(4 * 1024 * 1024, 'p');
  auto start = std::chrono::steady_clock::now();
  auto result = _submit_prompt(input, prompt,
                               {.max_timeout = 0.3,
                                .cancel = [&] {
                                  ++calls.cancel;
                                  procs::stop_group(*proc, 1.0);
                                },
                                .on_submission = calls.submission_fn()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(result, (PromptSubmission{.sent = false, .timed_out = true, .remaining = 0.0}));
  EXPECT_EQ(calls.cancel, 1);
  ASSERT_EQ(calls.submitted.size(), 1u);
  EXPECT_FALSE(calls.submitted[0].second);
  EXPECT_TRUE(proc->wait(5.0).has_value()) << "the child was stopped";
}

TEST(SubmitPrompt, AFailingSubmissionHookChangesNothing) {
  Reader child;
  auto result = _submit_prompt(child.input, "z\n",
                               {.max_timeout = std::nullopt, .cancel = [] {},
                                .on_submission = [](const std::string&, bool) {
                                  throw std::runtime_error("bookkeeping broke");
                                }});
  EXPECT_EQ(result, (PromptSubmission{.sent = true, .timed_out = false, .remaining = std::nullopt}));
  EXPECT_EQ(child.received(), "z\n");
}

TEST(SubmitPrompt, AnErrorOtherThanAnOSErrorOfTheStreamReachesTheCaller) {
  struct Broken : PromptStream {
    void write(std::string_view) override { throw std::logic_error("not an OS error"); }
    void flush() override {}
  } broken;
  EXPECT_THROW(_submit_prompt(broken, "q", {.max_timeout = 10.0, .cancel = [] {}}), std::logic_error);
  EXPECT_EQ(access::submission_time_remaining(), std::nullopt);
}

}  // namespace
}  // namespace vardeko::agent
