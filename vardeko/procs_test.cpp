#include "vardeko/procs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "testing/support.hpp"

namespace vardeko::procs {
namespace {
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::TempDir;

std::string helper() { return testing_support::helper_program().string(); }

// Everything the child writes on standard output, to its end.
std::string read_all(int fd) {
  LineReader reader(fd);
  std::string out;
  while (auto line = reader.next()) out += *line;
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Alive and not a zombie waiting for a parent that is not this test.
bool process_exists(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = platform::files::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

TEST(SpawnGroup, TheChildLeadsANewSessionAndProcessGroup) {
  auto proc = spawn_group({helper(), "pgid"}, {.stdout_mode = Stdio::pipe});
  std::istringstream in(read_all(proc->take_stdout()));
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_EQ(pid, proc->pid());
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, ::getpgrp());
  EXPECT_EQ(proc->wait(10.0), 0);
}

TEST(SpawnGroup, BotTokensNeverReachTheChild) {
  ScopedEnv env;
  env.set("VARDEKO_BOT_TOKEN_WORK", "1:a").set("telegram_bot_token", "2:b").set("MY_VARDEKO_BOT_TOKEN", "kept");
  env.set("PROCS_TEST_MARK", "here");
  // No environment given: the bridge's own, filtered.
  auto own = spawn_group({"/usr/bin/env"}, {.stdout_mode = Stdio::pipe});
  std::string out = read_all(own->take_stdout());
  EXPECT_EQ(out.find("VARDEKO_BOT_TOKEN_WORK"), std::string::npos);
  EXPECT_EQ(out.find("telegram_bot_token"), std::string::npos);
  EXPECT_NE(out.find("MY_VARDEKO_BOT_TOKEN=kept\n"), std::string::npos) << "only a leading prefix counts";
  EXPECT_NE(out.find("PROCS_TEST_MARK=here\n"), std::string::npos);

  // A given environment is filtered the same way.
  auto given = spawn_group({"/usr/bin/env"}, {.env = platform::env::Environment{{"Telegram_Bot_Token_X", "3:c"},
                                                                                 {"A", "1"}},
                                              .stdout_mode = Stdio::pipe});
  EXPECT_EQ(read_all(given->take_stdout()), "A=1\n");

  // An empty one gives an empty environment.
  auto empty = spawn_group({"/usr/bin/env"}, {.env = platform::env::Environment{}, .stdout_mode = Stdio::pipe});
  EXPECT_EQ(read_all(empty->take_stdout()), "");
  for (auto* p : {own.get(), given.get(), empty.get()}) p->wait(10.0);
}

TEST(SpawnGroup, StartFailuresReachTheCaller) {
  EXPECT_THROW(spawn_group({"no-such-program-for-procs"}), platform::process::SpawnError);
  EXPECT_THROW(spawn_group({helper(), "exit", "0"}, {.cwd = "/no/such/folder"}), platform::process::SpawnError);
}

TEST(StopGroup, AChildThatIgnoresTerminationIsKilledAfterTheGrace) {
  auto proc = spawn_group({helper(), "ignore-term"}, {.stdout_mode = Stdio::pipe});
  LineReader reader(proc->take_stdout());
  ASSERT_EQ(reader.next(), "ready\n");
  auto start = std::chrono::steady_clock::now();
  stop_group(*proc, 0.3);
  double took = seconds_since(start);
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 2.0) << "the kill is sent without waiting for the child again";
  EXPECT_EQ(proc->wait(5.0), -SIGKILL);
}

TEST(StopGroup, AChildThatEndsWithinTheGraceGetsNoKill) {
  auto proc = spawn_group({"sh", "-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.02; done"},
                          {.stdout_mode = Stdio::pipe});
  LineReader reader(proc->take_stdout());
  ASSERT_EQ(reader.next(), "ready\n");
  stop_group(*proc, 5.0);
  EXPECT_EQ(proc->returncode(), 7);
}

TEST(StopGroup, TheWholeGroupIsStopped) {
  auto proc = spawn_group({"sh", "-c", "sleep 30 & echo $!; wait"}, {.stdout_mode = Stdio::pipe});
  LineReader reader(proc->take_stdout());
  auto line = reader.next();
  ASSERT_TRUE(line);
  pid_t grandchild = std::stoi(*line);
  stop_group(*proc, 0.5);
  EXPECT_TRUE(testing_support::wait_until([&] { return !process_exists(grandchild); }, 5s));
}

TEST(StopGroup, AnEndedChildIsLeftAloneAndSoIsWhatItLeftBehind) {
  auto proc = spawn_group({"sh", "-c", "sleep 30 & echo $!"}, {.stdout_mode = Stdio::pipe});
  LineReader reader(proc->take_stdout());
  pid_t grandchild = std::stoi(reader.next().value());
  ASSERT_EQ(proc->wait(10.0), 0);
  stop_group(*proc, 0.1);
  EXPECT_TRUE(process_exists(grandchild)) << "nothing is signalled once the child has ended";
  ::kill(grandchild, SIGKILL);
}

TEST(StopGroup, TheGroupSavedAtTheStartIsSignalledOnlyWhileTheChildIsUncollected) {
  auto proc = spawn_group({"sh", "-c", "sleep 30 & echo $!"}, {.stdout_mode = Stdio::pipe});
  EXPECT_EQ(proc->group(), proc->pid());
  LineReader reader(proc->take_stdout());
  pid_t grandchild = std::stoi(reader.next().value());
  ASSERT_EQ(proc->wait(10.0), 0);
  // Once the leader's exit is collected its ids may be reused by others:
  // neither the group nor the process is signalled any more.
  _signal_group(*proc, SIGKILL);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_exists(grandchild));
  ::kill(grandchild, SIGKILL);

  auto running = spawn_group({"sh", "-c", "sleep 30 & echo $!; wait"}, {.stdout_mode = Stdio::pipe});
  LineReader running_reader(running->take_stdout());
  pid_t member = std::stoi(running_reader.next().value());
  _signal_group(*running, SIGKILL);
  EXPECT_EQ(running->wait(5.0), -SIGKILL);
  EXPECT_TRUE(testing_support::wait_until([&] { return !process_exists(member); }, 5s)) << "the whole group";
}

TEST(ProcessHandle, AChildStillRunningWhenItsLastHandleGoesIsCollected) {
  // Killed without a wait, then dropped: no zombie stays behind.
  auto killed = spawn_group({helper(), "ignore-term"}, {.stdout_mode = Stdio::pipe});
  LineReader reader(killed->take_stdout());
  ASSERT_EQ(reader.next(), "ready\n");
  pid_t killed_pid = killed->pid();
  stop_group(*killed, 0.1);
  killed.reset();
  // Still running when dropped: collected once it ends.
  auto running = spawn_group({"sleep", "0.3"});
  pid_t running_pid = running->pid();
  running.reset();
  EXPECT_TRUE(::kill(running_pid, 0) == 0) << "dropping the handle does not stop the child";
  for (pid_t pid : {killed_pid, running_pid}) {
    EXPECT_TRUE(testing_support::wait_until([&] { return ::kill(pid, 0) != 0; }, 5s)) << pid << " stayed a zombie";
  }
}

TEST(StopGroup, OverlappingStopsAndWaitsSeeOneExitStatus) {
  auto proc = spawn_group({helper(), "ignore-term"}, {.stdout_mode = Stdio::pipe});
  LineReader reader(proc->take_stdout());
  ASSERT_EQ(reader.next(), "ready\n");
  std::vector<std::thread> threads;
  std::vector<std::optional<int>> seen(4);
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] {
    stop_group(*proc, 0.2);
    seen[i] = proc->wait(5.0);
  });
  threads.emplace_back([&] { seen[3] = proc->wait(std::nullopt); });
  for (auto& t : threads) t.join();
  for (const auto& status : seen) EXPECT_EQ(status, -SIGKILL);
  EXPECT_EQ(proc->poll(), -SIGKILL);
}

TEST(StopGroupWindows, TaskkillEndsTheTreeOrTheChildAloneWhenMissing) {
  TempDir tmp("procs-win");
  StandInBin bin(tmp / "bin");
  bin.add_script("taskkill", "kill -9 \"$4\"\necho SUCCESS\n");
  ScopedEnv env;
  env.set("PATH", bin.folder().string() + ":/usr/bin:/bin");
  auto proc = spawn_group({helper(), "ignore-term"}, {.stdout_mode = Stdio::pipe});
  LineReader reader(proc->take_stdout());
  ASSERT_EQ(reader.next(), "ready\n");
  _stop_group_windows(*proc, 5.0);
  EXPECT_EQ(proc->returncode(), -SIGKILL);
  auto calls = bin.calls("taskkill");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/T", "/F", "/PID", std::to_string(proc->pid())}));

  env.set("PATH", (tmp / "empty").string());
  auto alone = spawn_group({helper(), "ignore-term"}, {.stdout_mode = Stdio::pipe});
  LineReader alone_reader(alone->take_stdout());
  ASSERT_EQ(alone_reader.next(), "ready\n");
  _stop_group_windows(*alone, 5.0);
  EXPECT_EQ(alone->returncode(), -SIGKILL);

  EXPECT_EQ(_windows_creation_flags(0), CREATE_NEW_PROCESS_GROUP);
  EXPECT_EQ(_windows_creation_flags(0x08), 0x08u | CREATE_NEW_PROCESS_GROUP) << "the caller's flags stay set";
  EXPECT_FALSE(is_windows());
}

TEST(ProcessInput, WritesFailWithABrokenPipeOnceTheChildIsGone) {
  auto proc = spawn_group({helper(), "exit", "0"}, {.stdin_mode = Stdio::pipe});
  ASSERT_EQ(proc->wait(10.0), 0);
  try {
    proc->write_stdin("hello\n");
    FAIL() << "a write to an ended child must fail";
  } catch (const platform::files::FileError& error) {
    EXPECT_EQ(error.error_number(), EPIPE);
  }
  proc->close_stdin();
  proc->close_stdin();
  EXPECT_FALSE(proc->has_stdin());
}

TEST(ProcessInput, AStopEndsAWriteThatTheChildNeverReads) {
  // The child holds its input open and never reads it; neither does the
  // grandchild that would keep the pipe alive past the child.
  auto proc = spawn_group({"sh", "-c", "sleep 30 & sleep 30"}, {.stdin_mode = Stdio::pipe});
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop_group(*proc, 1.0);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(proc->write_stdin(std::string(4 * 1024 * 1024, 'x')), platform::files::FileError);
  EXPECT_LT(seconds_since(start), 5.0);
  stopper.join();
}

TEST(LineReader, LinesAreTextWithUniversalLineEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data = "one\r\ntwo\rthree\nbad \xff\xfe byte\n\r\nlast";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n",
                                             "\n", "last"}));
}

TEST(LineReader, ACarriageReturnSplitAcrossReadsIsOneLineEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    ASSERT_EQ(::write(fds[1], "a\r", 2), 2);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(fds[1], "\nb\n", 3), 3);
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.next(), "a\n");
  EXPECT_EQ(reader.next(), "b\n");
  EXPECT_EQ(reader.next(), std::nullopt);
  writer.join();
}

}  // namespace
}  // namespace vardeko::procs
