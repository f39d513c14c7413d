#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "testing/support.hpp"

namespace platform::process {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

std::string helper() { return testing_support::helper_program().string(); }

template <typename F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Run, CapturesStreamsSeparatelyAndExitCode) {
  auto r = run({.argv = {"sh", "-c", "printf out; printf err >&2; exit 7"}});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status.code, 7);
  EXPECT_EQ(r.status.returncode(), 7);
  EXPECT_FALSE(r.timed_out);
}

TEST(Run, ReportsTheSignalThatEndedTheChild) {
  auto r = run({.argv = {"sh", "-c", "kill -9 $$"}});
  EXPECT_EQ(r.status.code, std::nullopt);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.status.returncode(), -SIGKILL);
}

TEST(Run, StandardInputIsNullUnlessGiven) {
  auto r = run({.argv = {helper(), "cat"}, .timeout = 10s});
  EXPECT_FALSE(r.timed_out) << "the child must not wait on our stdin";
  EXPECT_EQ(r.out, "");
  auto given = run({.argv = {helper(), "cat"}, .input = std::string("hello\n")});
  EXPECT_EQ(given.out, "hello\n");
}

TEST(Run, MegabytesOnBothStreamsAndStdinDoNotDeadlock) {
  auto r = run({.argv = {helper(), "spew", "4000000"}, .timeout = 30s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 4000000u);

  std::string big(6 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto echoed = run({.argv = {helper(), "cat"}, .input = big, .timeout = 30s});
  EXPECT_FALSE(echoed.timed_out);
  EXPECT_TRUE(echoed.out == big);
}

TEST(Run, ChildThatStopsReadingDoesNotKillUs) {
  std::string big(1024 * 1024, 'x');
  auto r = run({.argv = {"sh", "-c", "exit 0"}, .input = big, .timeout = 10s});
  EXPECT_TRUE(r.status.success());
  EXPECT_FALSE(r.timed_out);
}

TEST(Run, TimeoutTerminatesPoliteChild) {
  RunResult r;
  auto took = timed([&] { r = run({.argv = {"sleep", "30"}, .timeout = 200ms, .grace = 5s}); });
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGTERM);
  EXPECT_LT(took, 4s);
}

TEST(Run, ACancelledRunStopsTheChildSoon) {
  std::atomic<int> asked{0};
  const auto started = std::chrono::steady_clock::now();
  RunResult r;
  auto took = timed([&] {
    r = run({.argv = {"sleep", "30"},
             .timeout = 20s,
             .grace = 5s,
             .cancelled = [&] {
               ++asked;
               return std::chrono::steady_clock::now() - started > 150ms;
             }});
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGTERM);
  EXPECT_GE(asked.load(), 3) << "asked while the child ran";
  EXPECT_LT(took, 4s);

  RunResult done = run({.argv = {"true"}, .cancelled = [] { return false; }});
  EXPECT_FALSE(done.cancelled);
  EXPECT_TRUE(done.status.success());
}

TEST(Run, ChildIgnoringTerminationIsKilledAfterGrace) {
  RunResult r;
  auto took = timed([&] {
    r = run({.argv = {helper(), "ignore-term"}, .new_process_group = true, .timeout = 200ms, .grace = 300ms});
  });
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.out, "ready\n") << "output before the kill is kept";
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

TEST(Run, TimeoutStopsTheWholeGroupIncludingGrandchildren) {
  RunResult r;
  auto took = timed([&] {
    r = run({.argv = {helper(), "grandchild"}, .new_process_group = true, .timeout = 300ms, .grace = 300ms});
  });
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "spawned\n");
  EXPECT_LT(took, 5s) << "a grandchild holding the pipe must not keep us waiting";
}

TEST(Run, NewProcessGroupIsLedByTheChild) {
  auto own = run({.argv = {helper(), "pgid"}, .new_process_group = true});
  std::istringstream a(own.out);
  long pid = 0, pgid = 0;
  a >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  auto shared = run({.argv = {helper(), "pgid"}});
  std::istringstream b(shared.out);
  b >> pid >> pgid;
  EXPECT_EQ(pgid, ::getpgrp());
}

TEST(Child, NewSessionMakesTheChildLeadASessionAndAGroup) {
  Child child = spawn({.argv = {"sh", "-c", "echo $$ $(ps -o pgid= -p $$) $(ps -o sid= -p $$)"},
                       .new_session = true});
  EXPECT_TRUE(child.own_group());
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  child.wait();
  std::istringstream in(out);
  long pid = 0, pgid = 0, sid = 0;
  in >> pid >> pgid >> sid;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, pid);
}

TEST(Run, EnvironmentAndFolderAreTheGivenOnes) {
  TempDir tmp;
  env::Environment e{{"ONLY_THIS", "1"}, {"PATH", "/usr/bin:/bin"}};
  auto r = run({.argv = {"sh", "-c", "pwd; env | sort"}, .cwd = tmp.path(), .env = e});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), fs::canonical(tmp.path()).string());
  EXPECT_NE(r.out.find("ONLY_THIS=1\n"), std::string::npos);
  EXPECT_EQ(r.out.find("HOME="), std::string::npos) << "nothing of ours leaks in";
}

TEST(Run, ProgramIsSearchedOnTheChildsPath) {
  TempDir tmp;
  testing_support::StandInBin bin(tmp / "bin");
  bin.add("only-in-child-path", {.out = "found"});
  env::Environment e{{"PATH", bin.folder().string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run({.argv = {"only-in-child-path"}, .env = e}).out, "found");
  EXPECT_THROW(run({.argv = {"only-in-child-path"}}), SpawnError);
}

TEST(Run, StartFailuresAreSpawnErrors) {
  TempDir tmp;
  try {
    run({.argv = {"vardeko-no-such-program-xyz"}});
    FAIL();
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("vardeko-no-such-program-xyz"), std::string::npos);
  }
  EXPECT_THROW(run({.argv = {"true"}, .cwd = tmp / "missing"}), SpawnError);
  testing_support::write_file(tmp / "not-exec", "#!/bin/sh\n");
  EXPECT_THROW(run({.argv = {(tmp / "not-exec").string()}}), SpawnError);
  EXPECT_THROW(run({.argv = {}}), SpawnError);
}

TEST(Child, ChildGetsDefaultSignalHandlingEvenThoughWeIgnoreSigpipe) {
  // If SIGPIPE stayed ignored in children, `yes | head` style pipelines would
  // spin on EPIPE instead of ending.
  auto r = run({.argv = {"sh", "-c", "yes | head -c 10 >/dev/null; echo done"}, .timeout = 10s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "done\n");
}

TEST(Child, InheritsNoDescriptorBeyondTheStandardStreams) {
  TempDir tmp;
  int leaked = ::open((tmp / "f").c_str(), O_RDWR | O_CREAT, 0600);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  auto r = run({.argv = {"sh", "-c", "ls /proc/$$/fd"}});
  ::close(leaked);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Child, StopEscalatesToKillAfterGrace) {
  auto child = spawn({.argv = {helper(), "ignore-term"}, .new_process_group = true});
  char buffer[8];
  ASSERT_GT(::read(child.stdout_fd(), buffer, sizeof buffer), 0);
  ExitStatus status;
  auto took = timed([&] { status = child.stop(200ms); });
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_GE(took, 200ms);
}

TEST(Child, WaitForTimesOutThenSucceeds) {
  auto child = spawn({.argv = {"sleep", "0.3"}});
  EXPECT_EQ(child.wait_for(20ms), std::nullopt);
  auto status = child.wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(StopGroup, EndsEveryMemberOfTheGroup) {
  auto child = spawn({.argv = {"sh", "-c", "sleep 30 & sleep 30 & wait"}, .new_process_group = true});
  pid_t pgid = child.pid();
  stop_group(pgid, 1s);
  EXPECT_EQ(child.wait().signal, SIGTERM);
  EXPECT_TRUE(testing_support::wait_until([&] { return ::kill(-pgid, 0) != 0; }, 5s));
}

TEST(FindExecutable, SearchesFoldersInOrder) {
  TempDir tmp;
  testing_support::StandInBin first(tmp / "a"), second(tmp / "b");
  second.add("tool");
  first.add("tool");
  testing_support::write_file(tmp / "c" / "plain", "not executable");
  std::string path = (tmp / "missing").string() + ":" + (tmp / "a").string() + ":" + (tmp / "b").string();
  EXPECT_EQ(find_executable("tool", path), tmp / "a" / "tool");
  EXPECT_EQ(find_executable("plain", (tmp / "c").string()), std::nullopt);
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);
  EXPECT_EQ(find_executable((tmp / "b" / "tool").string(), ""), tmp / "b" / "tool");
  EXPECT_EQ(find_executable("", path), std::nullopt);
}

}  // namespace
}  // namespace platform::process
