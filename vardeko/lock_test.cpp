#include "vardeko/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::lock {
namespace {
namespace fs = std::filesystem;

struct StateFolder : testing_support::StateFolder {
  StateFolder() : testing_support::StateFolder("lock") {}
  fs::path lock_file() const { return state / "daemon.lock"; }
};

std::string read(const fs::path& p) { return platform::files::read_file(p); }

TEST(SingleInstance, CreatesFolderAndHoldsOurPid) {
  StateFolder s;
  {
    single_instance guard;
    EXPECT_EQ(read(s.lock_file()), std::to_string(::getpid()) + "\n");
  }
  EXPECT_EQ(read(s.lock_file()), std::to_string(::getpid()) + "\n") << "the id stays after release";
}

TEST(SingleInstance, SecondHolderInTheSameProcessIsRefusedWithTheFullSentence) {
  StateFolder s;
  single_instance first;
  try {
    single_instance second;
    FAIL() << "expected AlreadyRunning";
  } catch (const AlreadyRunning& e) {
    EXPECT_EQ(std::string(e.what()), "another vardeko bridge is already running (pid " + std::to_string(::getpid()) +
                                         "; lock " + s.lock_file().string() + ").");
  }
  EXPECT_EQ(read(s.lock_file()), std::to_string(::getpid()) + "\n") << "a refused attempt changes nothing";
}

TEST(SingleInstance, HolderInAnotherProcessIsNamedOrUnknown) {
  StateFolder s;
  fs::create_directories(s.state);
  for (const auto& [content, named] : std::vector<std::pair<std::string, std::string>>{
           {" 4242 \n", "4242"}, {"", "unknown pid"}, {"  \n", "unknown pid"}}) {
    testing_support::write_file(s.lock_file(), content);
    testing_support::LockHolder holder(s.lock_file());
    ASSERT_TRUE(holder.locked());
    try {
      single_instance refused;
      FAIL() << "expected AlreadyRunning";
    } catch (const AlreadyRunning& e) {
      EXPECT_NE(std::string(e.what()).find("(pid " + named + "; lock "), std::string::npos) << e.what();
    }
    EXPECT_EQ(read(s.lock_file()), content);
    holder.release();
  }
}

TEST(SingleInstance, AStartingDaemonWaitsOutAProcessThatOnlyTestsTheLock) {
  StateFolder s;
  fs::create_directories(s.state);
  // Another process takes the lock for a moment, the way the credential and
  // settings commands test whether a daemon runs.
  testing_support::LockHolder probe(s.lock_file());
  ASSERT_TRUE(probe.locked());
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    probe.release();
  });
  EXPECT_NO_THROW(single_instance guard);
  let_go.join();
}

TEST(SingleInstance, ARealHolderStillRefusesAfterTheShortWait) {
  StateFolder s;
  testing_support::LockHolder daemon(s.lock_file());
  ASSERT_TRUE(daemon.locked());
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(single_instance refused, AlreadyRunning);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, PROBE_GRACE);
  EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST(SingleInstance, DeadHolderLeavesNothingBehind) {
  StateFolder s;
  fs::create_directories(s.state);
  testing_support::write_file(s.lock_file(), "999999\n");
  single_instance guard;
  EXPECT_EQ(read(s.lock_file()), std::to_string(::getpid()) + "\n");
}

TEST(SingleInstance, ReleasedWhenTheScopeEndsByAnError) {
  StateFolder s;
  try {
    single_instance guard;
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_NO_THROW(single_instance again);
}

TEST(SingleInstance, ChildProcessesDoNotInheritTheLock) {
  StateFolder s;
  auto guard = std::make_unique<single_instance>();
  auto child = platform::process::spawn({.argv = {"sleep", "5"}});
  guard.reset();
  EXPECT_NO_THROW(single_instance again) << "a child outliving the daemon must not keep daemon.lock";
  child.stop(std::chrono::seconds(1));
}

TEST(LockPrimitives, AcquireFailsAtOnceOnASecondOpenFile) {
  StateFolder s;
  fs::create_directories(s.state);
  fs::path p = s.state / "x.lock";
  int a = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int b = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  _acquire(a);
  try {
    _acquire(b);
    FAIL();
  } catch (const platform::files::FileError& e) {
    EXPECT_EQ(e.error_number(), EWOULDBLOCK);
  }
  _release(a);
  EXPECT_NO_THROW(_acquire(b));
  ::close(a);
  ::close(b);
}

TEST(LockPrimitives, HolderPidTrimsOrSaysUnknown) {
  StateFolder s;
  fs::create_directories(s.state);
  fs::path p = s.state / "h";
  testing_support::write_file(p, "  123 \n");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(_holder_pid(fd), "123");
  ::close(fd);
  EXPECT_EQ(_holder_pid(-1), "unknown pid");
}

}  // namespace
}  // namespace vardeko::lock
