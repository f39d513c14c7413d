#pragma once
// Children that the bridge may have to stop as a whole: each is started as
// the leader of a process group of its own (a new session), so one signal to
// the group reaches everything the child started, and signals to the bridge's
// own group never reach it. The environment of every such child is explicit
// and free of bot tokens.
//
// The handle is shared: the thread that runs a child, a stop from the chat
// and timers may all ask for its exit status or stop it at once; the status
// is collected exactly once and seen by every later caller.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace vardeko::procs {

// The time stop_group waits after the termination signal before the kill.
inline constexpr double DEFAULT_GRACE_S = 5.0;

// The creation flag that gives a Windows child a process group of its own.
inline constexpr unsigned CREATE_NEW_PROCESS_GROUP = 0x00000200;

// Whether the system reports its name as "Windows"; asked on every call.
bool is_windows();

using platform::process::Stdio;

// How to start the child. The child always runs in a session of its own on
// POSIX systems; that is not an option.
struct StartOptions {
  std::optional<std::filesystem::path> cwd{};
  // None: the bridge's own environment. Either way bot tokens are removed.
  std::optional<platform::env::Environment> env{};
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  unsigned creationflags = 0;  // Windows only
};

// One started child.
class Process {
 public:
  explicit Process(platform::process::Child child);
  // A child still running when its last handle goes is collected by a
  // thread of its own once it ends, so it never stays behind as a zombie.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The process group the child was started to lead; -1 when it leads none.
  pid_t group() const { return group_; }

  // The exit status once the child has ended (its code, or minus the signal
  // that ended it); none while it runs. Never waits.
  std::optional<int> poll();
  // Waits at most `timeout_s` seconds (none: without limit); none when the
  // time ran out first.
  std::optional<int> wait(std::optional<double> timeout_s);
  // The status as collected so far, without asking the system.
  std::optional<int> returncode() const;

  // One signal to the child alone; nothing once its exit was collected.
  void send_signal(int sig);
  // The kill signal to the child alone.
  void kill();
  // Runs `fn(pid)` while the child's status is not collected yet, so its
  // process id, and with it the id of the group it leads, cannot be reused
  // meanwhile; returns whether it ran.
  template <typename Fn>
  bool while_running(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (collect_locked(false)) return false;
    fn(pid_);
    return true;
  }

  // Standard input, when it is a pipe. Writes block until the child has
  // read enough, and fail with an OSError (EPIPE) once the child closed its
  // end or its group was stopped through stop_group.
  bool has_stdin() const { return stdin_fd_ >= 0; }
  void write_stdin(std::string_view text);
  // Closes standard input; never fails.
  void close_stdin();
  // Ends every write to standard input now and later with a broken pipe.
  void abort_input() { input_aborted_ = true; }

  // Hands over the read end of a standard stream that is a pipe: the caller
  // owns it from then on (-1 when the stream is no pipe or was taken).
  int take_stdout();
  int take_stderr();

 private:
  std::optional<int> collect_locked(bool block);

  mutable std::mutex mutex_;
  platform::process::Child child_;
  pid_t pid_;
  pid_t group_;
  int pidfd_ = -1;
  std::optional<int> returncode_{};
  std::mutex stdin_mutex_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::atomic<bool> input_aborted_{false};
};

// Starts `argv` as the leader of a new process group; start failures
// (missing program, bad folder) reach the caller unchanged.
std::shared_ptr<Process> spawn_group(const std::vector<std::string>& argv, StartOptions options = {});

// Stops the child's whole group: nothing when the child has already ended;
// else the termination signal to the group, up to `grace_s` for the child to
// end, then the kill signal to the group (not waited for). A group that
// cannot be signalled gets the signal through the child alone.
void stop_group(Process& proc, double grace_s = DEFAULT_GRACE_S);

// `sig` to the process group the child was started to lead, or to the child
// alone when that group cannot be signalled; nothing once the child's exit
// has been collected (its ids may belong to others by then). Never fails.
void _signal_group(Process& proc, int sig);

// The Windows stop: "taskkill /T /F /PID <pid>", then up to `grace_s` for the
// child to end.
void _stop_group_windows(Process& proc, double grace_s);

// The creation flags of a Windows child: the caller's with the new-group flag.
unsigned _windows_creation_flags(unsigned caller_flags);

// Reads a child's output as text lines: UTF-8 with every invalid sequence
// replaced by U+FFFD, "\r\n" and a lone "\r" read as "\n". Each line keeps
// its "\n"; a last line without one comes without one.
class LineReader {
 public:
  // Takes ownership of `fd` and closes it when done.
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; none at the end of the stream. A read error throws an
  // OSError.
  std::optional<std::string> next();

 private:
  bool fill();
  int fd_;
  std::string buffer_;
  bool pending_cr_ = false;
  bool eof_ = false;
};

}  // namespace vardeko::procs
