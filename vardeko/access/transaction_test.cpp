#include "vardeko/access/transaction.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The message of what `f` throws, or "" when it returns.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many descriptors of this process are open on `path`.
int open_descriptors(const fs::path& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == path) ++count;
  }
  return count;
}

// A child process that holds the flock of `path` until its input closes.
class OtherProcess {
 public:
  explicit OtherProcess(const fs::path& path, bool wait_until_locked = true)
      : child_(platform::process::spawn(
            {.argv = {testing_support::helper_program().string(), "lock", path.string()},
             .stdin_mode = platform::process::Stdio::pipe})) {
    if (wait_until_locked) {
      EXPECT_TRUE(locked_within(10s));
    }
  }
  ~OtherProcess() { release(); }
  // True once the child reports that it holds the lock.
  bool locked_within(std::chrono::milliseconds wait) {
    if (locked_) return true;
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[16];
    locked_ = ::read(child_.stdout_fd(), buf, sizeof buf) > 0;
    return locked_;
  }
  void release() {
    if (released_) return;
    released_ = true;
    child_.close_stdin();
    child_.wait();
  }

 private:
  platform::process::Child child_;
  bool locked_ = false;
  bool released_ = false;
};

class AccessTransaction : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  fs::path lock = state / "access.lock";
  std::string key() { return _lock_key(lock); }
  int depth() {
    auto& d = _lock_depth();
    if (!d) return 0;
    auto it = d->depths.find(key());
    return it == d->depths.end() ? 0 : it->second;
  }
  bool file_lock_free() { return platform::FileLock::try_acquire(lock).has_value(); }
  // Whether another thread could take this process's lock of the key now.
  bool thread_lock_free() {
    return std::async(std::launch::async, [&] {
             auto* mutex = _thread_locks().at(key()).get();
             if (!mutex->try_lock()) return false;
             mutex->unlock();
             return true;
           }).get();
  }
};

TEST_F(AccessTransaction, FilesPerChannel) {
  EXPECT_EQ(access_file(), state / "access.json");
  EXPECT_EQ(access_file("imessage"), state / "channels" / "imessage" / "access.json");
  EXPECT_EQ(_lock_file("telegram"), state / "access.lock");
  EXPECT_EQ(_lock_file("imessage"), state / "channels" / "imessage" / "access.lock");
  for (const char* bad : {"Telegram", "", "../x", "a/b", "9lives"}) {
    EXPECT_EQ(error_of([&] { access_file(bad); }), "Invalid channel or profile namespace") << bad;
  }
}

TEST_F(AccessTransaction, LockKeysAreAbsoluteWithoutResolvingAnything) {
  EXPECT_EQ(_lock_key("/a/../b/./access.lock"), "/a/../b/./access.lock");
  EXPECT_EQ(_lock_key("rel/access.lock"), (fs::current_path() / "rel/access.lock").string());
}

TEST_F(AccessTransaction, ExistsOnlyForARegularFile) {
  EXPECT_FALSE(exists());
  fs::create_directories(state);
  fs::create_symlink(state / "gone", telegram_file());
  EXPECT_FALSE(exists()) << "dangling link";
  fs::remove(telegram_file());
  fs::create_directory(telegram_file());
  EXPECT_FALSE(exists()) << "folder";
  fs::remove(telegram_file());
  put("{}", state / "real.json");
  fs::create_symlink(state / "real.json", telegram_file());
  EXPECT_TRUE(exists()) << "a link to a file is followed";
  EXPECT_FALSE(exists({.channel = "imessage"}));
  put("{}", state / "channels/imessage/access.json");
  EXPECT_TRUE(exists({.channel = "imessage"}));
}

TEST_F(AccessTransaction, CreatesAPrivateFolderAndLockFileThatStay) {
  fs::path folder = state / "channels" / "imessage";
  mode_t old = ::umask(0);
  { Transaction txn({.channel = "imessage"}); }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state / "channels").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "missing parents get the default permissions";
  ASSERT_EQ(::stat((folder / "access.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(fs::exists(folder / "access.json"));
}

TEST_F(AccessTransaction, AnExistingFolderKeepsItsPermissions) {
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  { Transaction txn; }
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(AccessTransaction, ABadChannelFailsBeforeAnythingIsTouched) {
  EXPECT_EQ(error_of([] { Transaction txn({.channel = "Telegram"}); }), "Invalid channel or profile namespace");
  EXPECT_THROW(Transaction({.channel = "Telegram"}), ValueError);
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(AccessTransaction, NestingInOneThreadCountsAndTouchesTheFileOnce) {
  std::optional<Transaction> outer;
  outer.emplace();
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(open_descriptors(lock), 1);
  {
    Transaction inner({.timeout = 0.0});
    EXPECT_EQ(depth(), 2);
    EXPECT_EQ(open_descriptors(lock), 1);
  }
  EXPECT_EQ(depth(), 1);
  EXPECT_FALSE(file_lock_free());
  OtherProcess other(lock, /*wait_until_locked=*/false);
  EXPECT_FALSE(other.locked_within(300ms)) << "another process waits for the outer transaction";
  outer.reset();
  EXPECT_TRUE(other.locked_within(10s)) << "and gets in once it ends";
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(open_descriptors(lock), 0);
}

TEST_F(AccessTransaction, ChannelsDoNotWaitForEachOther) {
  Transaction telegram;
  std::async(std::launch::async, [] { Transaction other({.channel = "imessage", .timeout = 0.0}); }).get();
  EXPECT_TRUE(std::async(std::launch::async, [] {
                return error_of([] { Transaction same({.timeout = 0.0}); });
              }).get() == "access registry lock timed out");
}

TEST_F(AccessTransaction, ASecondThreadWaitsForTheOutermostTransaction) {
  std::promise<void> entered;
  std::atomic<bool> released{false};
  std::atomic<bool> second_in{false};
  std::thread second;
  {
    Transaction outer;
    {
      Transaction inner;
      second = std::thread([&] {
        entered.set_value();
        Transaction txn;
        second_in = true;
        EXPECT_TRUE(released.load()) << "entered only after the first thread let go";
      });
      entered.get_future().wait();
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_in.load()) << "ending the nested level is not enough";
    released = true;
  }
  second.join();
  EXPECT_TRUE(second_in.load());
}

TEST_F(AccessTransaction, ASecondThreadTimesOutAtItsDeadline) {
  Transaction held;
  auto result = std::async(std::launch::async, [] {
    auto start = std::chrono::steady_clock::now();
    std::string error = error_of([] { Transaction txn({.timeout = 0.3}); });
    return std::make_pair(error, seconds_since(start));
  }).get();
  EXPECT_EQ(result.first, "access registry lock timed out");
  EXPECT_GE(result.second, 0.29);
  EXPECT_LT(result.second, 5.0);
}

TEST_F(AccessTransaction, AnotherProcessMakesUsWaitWithoutLimitOrUntilTheDeadline) {
  OtherProcess other(lock);
  auto start = std::chrono::steady_clock::now();
  try {
    Transaction txn({.timeout = 0.3});
    ADD_FAILURE() << "took the lock another process holds";
  } catch (const AccessLockTimeout& e) {
    EXPECT_STREQ(e.what(), "access registry lock timed out");
    EXPECT_GE(seconds_since(start), 0.29);
    // The refused request is attached as the cause.
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const OSError& cause) {
      EXPECT_EQ(cause.error_number(), EWOULDBLOCK);
    }
  }
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(open_descriptors(lock), 0);
  EXPECT_TRUE(thread_lock_free());

  // Without a time-out the wait lasts until the other process lets go.
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    other.release();
  });
  start = std::chrono::steady_clock::now();
  { Transaction txn; }
  EXPECT_GE(seconds_since(start), 0.25);
  releaser.get();
}

TEST_F(AccessTransaction, ZeroOrNegativeTimeOutsMakeOneAttempt) {
  for (double timeout : {0.0, -5.0}) {
    { Transaction free({.timeout = timeout}); }
    Transaction outer;
    { Transaction nested({.timeout = timeout}); }
    EXPECT_EQ(std::async(std::launch::async, [&] {
                return error_of([&] { Transaction txn({.timeout = timeout}); });
              }).get(),
              "access registry lock timed out");
  }
  OtherProcess other(lock);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { Transaction txn({.timeout = 0.0}); }), "access registry lock timed out");
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(AccessTransaction, AZeroTimeOutWithACancelCheckGivesUpBeforeTrying) {
  SubmissionDeadline scope(std::nullopt, {.cancelled = [] { return false; }});
  EXPECT_EQ(error_of([] { Transaction txn({.timeout = 0.0}); }), "access registry lock timed out");
  EXPECT_FALSE(fs::exists(lock)) << "not even the lock file was made";
  Transaction outer;
  EXPECT_EQ(error_of([] { Transaction nested({.timeout = 0.0}); }), "access registry lock timed out");
  EXPECT_EQ(depth(), 1);
}

TEST_F(AccessTransaction, ACancelledSubmissionTakesNothing) {
  bool cancelled = false;
  SubmissionDeadline scope(std::nullopt, {.cancelled = [&] { return cancelled; }});
  Transaction outer;
  cancelled = true;
  EXPECT_EQ(error_of([] { Transaction nested; }), "access registry admission cancelled");
  EXPECT_EQ(depth(), 1) << "the outer transaction stays held";
  EXPECT_FALSE(file_lock_free());
  cancelled = false;
  { Transaction nested_again; }
  EXPECT_EQ(depth(), 1);
}

TEST_F(AccessTransaction, ACancelCheckStopsAWaitForAnotherProcess) {
  OtherProcess other(lock);
  std::atomic<bool> cancelled{false};
  std::atomic<int> checks{0};
  auto waiter = std::async(std::launch::async, [&] {
    SubmissionDeadline scope(std::nullopt, {.cancelled = [&] {
                                              ++checks;
                                              return cancelled.load();
                                            }});
    return error_of([] { Transaction txn; });
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(checks.load(), 10) << "the wait polls every 10 ms";
  cancelled = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.get(), "access registry admission cancelled");
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(open_descriptors(lock), 0) << "the descriptor is closed";
  EXPECT_TRUE(thread_lock_free()) << "the thread lock is released";
}

TEST_F(AccessTransaction, AnErrorFromTheCancelCheckPropagatesAndReleasesEverything) {
  SubmissionDeadline scope(std::nullopt, {.cancelled = []() -> bool { throw std::logic_error("check broke"); }});
  EXPECT_EQ(error_of([] { Transaction txn; }), "check broke");
  EXPECT_EQ(depth(), 0);
}

TEST_F(AccessTransaction, ErrorsInTheBlockPropagateAndLeaveNothingHeld) {
  EXPECT_EQ(error_of([] {
              Transaction txn;
              throw std::runtime_error("boom");
            }),
            "boom");
  EXPECT_EQ(depth(), 0);
  EXPECT_TRUE(file_lock_free());
  EXPECT_TRUE(thread_lock_free());
  { Transaction again({.timeout = 0.0}); }

  Transaction outer;
  try {
    Transaction nested;
    throw std::runtime_error("inner");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(depth(), 1);
  EXPECT_FALSE(file_lock_free());
}

TEST_F(AccessTransaction, SubmissionScopesNestAndRestore) {
  EXPECT_EQ(submission_time_remaining(), std::nullopt);
  {
    SubmissionDeadline outer(5.0);
    ASSERT_TRUE(outer.deadline().has_value());
    double first = submission_time_remaining().value();
    EXPECT_GT(first, 4.5);
    EXPECT_LE(first, 5.0);
    std::this_thread::sleep_for(20ms);
    EXPECT_LT(submission_time_remaining().value(), first);
    {
      SubmissionDeadline inner(std::nullopt);
      EXPECT_EQ(inner.deadline(), std::nullopt);
      EXPECT_EQ(submission_time_remaining(), std::nullopt);
    }
    EXPECT_GT(submission_time_remaining().value(), 4.0);
    {
      SubmissionDeadline past(-3.0);
      EXPECT_EQ(submission_time_remaining(), 0.0);
    }
  }
  EXPECT_EQ(submission_time_remaining(), std::nullopt);
  try {
    SubmissionDeadline failing(1.0, {.cancelled = [] { return true; }});
    throw std::runtime_error("leave by error");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(submission_time_remaining(), std::nullopt);
  { Transaction txn; }  // the cancel check is gone as well
}

TEST_F(AccessTransaction, AnInnerScopeWithoutACheckRemovesTheOuterCheck) {
  SubmissionDeadline outer(std::nullopt, {.cancelled = [] { return true; }});
  EXPECT_THROW(Transaction(), AccessLockTimeout);
  {
    SubmissionDeadline inner(std::nullopt);
    EXPECT_NO_THROW(Transaction());
  }
  EXPECT_THROW(Transaction(), AccessLockTimeout);
}

TEST_F(AccessTransaction, AScopeBelongsToTheThreadThatSetIt) {
  SubmissionDeadline scope(1.0, {.cancelled = [] { return true; }});
  auto seen = std::async(std::launch::async, [] {
    std::optional<double> remaining = submission_time_remaining();
    std::string error = error_of([] { Transaction txn; });
    return std::make_pair(remaining, error);
  }).get();
  EXPECT_EQ(seen.first, std::nullopt);
  EXPECT_EQ(seen.second, "");
  EXPECT_THROW(Transaction(), AccessLockTimeout);
}

TEST_F(AccessTransaction, TheDescriptorIsNotInheritedByChildren) {
  Transaction txn;
  // A child started now does not hold the lock: it can take it as soon as we let go.
  auto child = platform::process::run(
      {.argv = {"/bin/sh", "-c", "ls -l /proc/$$/fd/ 2>/dev/null"}, .timeout = 10s});
  EXPECT_EQ(child.out.find("access.lock"), std::string::npos) << child.out;
}

// Several processes (this test executable run again, in child mode) and this
// one each add to a counter in the access file inside the transaction; no
// increment may be lost.
constexpr const char* kChildState = "VARDEKO_ACCESS_TEST_CHILD_STATE";
constexpr int kRounds = 20;

void add_to_counter(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Transaction txn;
    Json doc = _load({.strict = true});
    Json& counter = doc["profile_revocations"]["default"]["5"];
    counter = counter.is_number_integer() ? counter.get<long long>() + 1 : 1;
    std::this_thread::sleep_for(1ms);  // widen the window a lost update would need
    _write(doc);
  }
}

TEST_F(AccessTransaction, IncrementsFromSeveralProcessesAreNeverLost) {
  if (auto child_state = platform::env::get(kChildState)) {
    config::LoadContext c;
    c.home = tmp.path();
    c.env = {{"VARDEKO_STATE_DIR", *child_state}};
    config::ScopedLoadContext child_load(c);
    add_to_counter(kRounds);
    return;
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto environment =
      platform::env::child_environment(platform::env::snapshot(), {{kChildState, state.string()}});
  std::vector<platform::process::Child> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(platform::process::spawn(
        {.argv = {self, "--gtest_filter=AccessTransaction.IncrementsFromSeveralProcessesAreNeverLost"},
         .env = environment,
         .stdout_mode = platform::process::Stdio::null,
         .stderr_mode = platform::process::Stdio::null}));
  }
  add_to_counter(kRounds);
  for (auto& child : children) EXPECT_TRUE(child.wait().success());
  EXPECT_EQ(_load()["profile_revocations"]["default"]["5"], 3 * kRounds);
}

}  // namespace
}  // namespace vardeko::access
