#pragma once
// Child processes: start a program with arguments, folder, environment and
// standard streams, optionally in a process group of its own; run it to the
// end with captured output under a time limit; stop it (or its group) with a
// termination signal, a grace period and then a kill.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace platform::process {

using std::chrono::milliseconds;

// The program could not be started (not found, not executable, bad folder).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

enum class Stdio {
  null,     // /dev/null
  pipe,     // a pipe to this process
  inherit,  // this process's own stream
};

struct ExitStatus {
  std::optional<int> code{};    // set when the program exited
  std::optional<int> signal{};  // set when a signal ended it
  // The exit code, or minus the signal number.
  int returncode() const { return code ? *code : -signal.value_or(0); }
  bool success() const { return code == 0; }
};

struct SpawnOptions {
  std::vector<std::string> argv{};  // argv[0] is searched on the child's PATH when it has no '/'
  std::optional<std::filesystem::path> cwd{};
  std::optional<env::Environment> env{};  // none = this process's environment
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  bool new_process_group = false;
  // A new session, and with it a new process group led by the child.
  bool new_session = false;
};

// A started child. Its pipe ends (those asked for) belong to this object and
// are closed with it; the child itself is not stopped by the destructor, so a
// child meant to outlive its starter can.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool own_group() const { return own_group_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Reaps the child if it has ended; none while it runs.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  std::optional<ExitStatus> wait_for(milliseconds timeout);
  std::optional<ExitStatus> status() const { return status_; }

  // Sends `sig` to the child's group when it has its own, else to the child.
  void signal(int sig) const;
  // Termination signal, up to `grace` for the child to end, then a kill.
  ExitStatus stop(milliseconds grace);

 private:
  friend Child spawn(const SpawnOptions& options);
  pid_t pid_ = -1;
  bool own_group_ = false;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::optional<ExitStatus> status_{};
};

Child spawn(const SpawnOptions& options);

struct RunOptions {
  std::vector<std::string> argv{};
  std::optional<std::filesystem::path> cwd{};
  std::optional<env::Environment> env{};
  std::optional<std::string> input{};  // written to standard input; none = /dev/null
  Stdio stdout_mode = Stdio::pipe;   // pipe = captured
  Stdio stderr_mode = Stdio::pipe;
  bool new_process_group = false;
  std::optional<milliseconds> timeout{};
  milliseconds grace{2000};
  // Asked at least every 50 ms while the child runs; once it answers true
  // the child is stopped as on a time-out.
  std::function<bool()> cancelled{};
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  bool cancelled = false;  // stopped because `cancelled` said so
  std::string out;
  std::string err;
};

// Runs the program to its end. Both streams are read at once, so a child that
// fills one pipe while this side waits on the other cannot deadlock. When the
// time limit passes the child (its group, with new_process_group) gets SIGTERM,
// then SIGKILL after `grace`, and the result says timed_out.
RunResult run(const RunOptions& options);

// Termination signal to process group `pgid`, up to `grace` for it to empty,
// then a kill. For groups whose leader this process does not wait for itself.
void stop_group(pid_t pgid, milliseconds grace);

// First executable regular file called `name` in the folders of `path_value`
// (a PATH-style list); a name with '/' is returned as it is when executable.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view path_value);

}  // namespace platform::process
