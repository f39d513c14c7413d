#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"

namespace platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Starts the helper holding a lock on `path` until its stdin closes.
process::Child hold_in_other_process(const fs::path& path, const char* mode = "exclusive") {
  auto child = process::spawn({.argv = {testing_support::helper_program().string(), "lock", path.string(), mode},
                               .stdin_mode = process::Stdio::pipe});
  char buffer[16] = {};
  ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer - 1);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(buffer, "locked\n");
  return child;
}

TEST(FileLock, LockInAnotherProcessBlocksThisOneUntilReleased) {
  TempDir tmp;
  fs::path path = tmp / "locks" / "daemon.lock";
  auto holder = hold_in_other_process(path);

  EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileLock::acquire_for(path, 150ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  // A blocking acquire returns as soon as the other process lets go.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    holder.close_stdin();
  });
  FileLock lock = FileLock::acquire(path);
  release.join();
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(holder.wait().success());
}

TEST(FileLock, SharedLocksCoexistButExcludeExclusive) {
  TempDir tmp;
  fs::path path = tmp / "shared.lock";
  auto reader = hold_in_other_process(path, "shared");
  auto mine = FileLock::try_acquire(path, {.mode = LockMode::shared});
  EXPECT_TRUE(mine.has_value());
  EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  reader.close_stdin();
  reader.wait();
  mine->release();
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST(FileLock, TwoHandlesInOneProcessExcludeEachOther) {
  TempDir tmp;
  fs::path path = tmp / "x.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(FileLock::try_acquire(path).has_value()) << "moving keeps the lock";
  moved.release();
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST(FileLock, CancelEndsTheWaitEarly) {
  TempDir tmp;
  fs::path path = tmp / "c.lock";
  auto held = FileLock::acquire(path);
  auto started = std::chrono::steady_clock::now();
  auto got = FileLock::acquire_for(path, 10s, {}, [] { return true; });
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(FileLock, DescriptorIsCloseOnExecAndFileIsPrivate) {
  TempDir tmp;
  fs::path path = tmp / "p.lock";
  auto lock = FileLock::acquire(path);
  EXPECT_TRUE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A child started while the lock is held must not keep it after we let go.
  auto child = process::spawn({.argv = {"sleep", "5"}, .stdout_mode = process::Stdio::null,
                               .stderr_mode = process::Stdio::null});
  lock.release();
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
  child.stop(1s);
}

TEST(FileLock, RegularFileOnlyRefusesLinksAndPipes) {
  TempDir tmp;
  testing_support::write_file(tmp / "target", "");
  fs::create_symlink(tmp / "target", tmp / "link.lock");
  ASSERT_EQ(::mkfifo((tmp / "fifo.lock").c_str(), 0600), 0);
  LockOptions strict{.regular_file_only = true};
  EXPECT_THROW(FileLock::try_acquire(tmp / "link.lock", strict), files::FileError);
  EXPECT_THROW(FileLock::try_acquire(tmp / "fifo.lock", strict), files::FileError);
  EXPECT_TRUE(FileLock::try_acquire(tmp / "target", strict).has_value());
  EXPECT_TRUE(FileLock::try_acquire(tmp / "link.lock").has_value()) << "links are followed unless refused";
}

TEST(FileLock, DescriptorPrimitivesLockAndUnlock) {
  TempDir tmp;
  fs::path path = tmp / "d.lock";
  int a = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int b = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(try_lock_fd(a, LockMode::exclusive));
  EXPECT_FALSE(try_lock_fd(b, LockMode::exclusive)) << "a second open file of this process is refused";
  unlock_fd(a);
  EXPECT_TRUE(try_lock_fd(b, LockMode::exclusive));
  ::close(a);
  ::close(b);
  EXPECT_THROW(try_lock_fd(-1, LockMode::exclusive), files::FileError);
}

TEST(FileLock, UnusableLockPathIsAnError) {
  TempDir tmp;
  fs::create_directories(tmp / "dir.lock");
  EXPECT_THROW(FileLock::try_acquire(tmp / "dir.lock"), std::runtime_error);
}

}  // namespace
}  // namespace platform
