#include "vardeko/procs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"

namespace vardeko::procs {

namespace {

using steady = std::chrono::steady_clock;
using platform::files::FileError;

// A close-on-exec copy of `fd` that the handle owns; -1 for none.
int own_copy(int fd) {
  if (fd < 0) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

FileError os_error(const std::string& what, int error_number) {
  return FileError(what + ": " + std::strerror(error_number), error_number);
}

}  // namespace

bool is_windows() {
  struct utsname name {};
  if (::uname(&name) != 0) return false;
  return std::string_view(name.sysname) == "Windows";
}

unsigned _windows_creation_flags(unsigned caller_flags) { return caller_flags | CREATE_NEW_PROCESS_GROUP; }

// --- Process ------------------------------------------------------------------------

Process::Process(platform::process::Child child)
    : child_(std::move(child)), pid_(child_.pid()), group_(child_.own_group() ? pid_ : -1) {
  pidfd_ = open_pidfd(pid_);
  stdin_fd_ = own_copy(child_.stdin_fd());
  stdout_fd_ = own_copy(child_.stdout_fd());
  stderr_fd_ = own_copy(child_.stderr_fd());
  child_.close_stdin();
  child_.close_stdout();
  child_.close_stderr();
  if (stdin_fd_ >= 0) {
    // Writes must never block past a stop: they wait in short polls instead.
    int flags = ::fcntl(stdin_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(stdin_fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

Process::~Process() {
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_, pidfd_}) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(mutex_);
  if (collect_locked(false)) return;
  try {
    std::thread([child = std::move(child_)]() mutable { child.wait(); }).detach();
  } catch (...) {
    // No thread to spare: the child is collected when this process ends.
  }
}

std::optional<int> Process::collect_locked(bool block) {
  if (returncode_) return returncode_;
  auto status = block ? std::optional(child_.wait()) : child_.try_wait();
  if (status) returncode_ = status->returncode();
  return returncode_;
}

std::optional<int> Process::poll() {
  std::lock_guard lock(mutex_);
  return collect_locked(false);
}

std::optional<int> Process::returncode() const {
  std::lock_guard lock(mutex_);
  return returncode_;
}

std::optional<int> Process::wait(std::optional<double> timeout_s) {
  const auto start = steady::now();
  const auto limit = timeout_s ? std::optional(std::chrono::duration<double>(std::max(0.0, *timeout_s)))
                               : std::nullopt;
  for (;;) {
    if (auto code = poll()) return code;
    int slice_ms = 100;
    if (limit) {
      auto left = *limit - (steady::now() - start);
      if (left <= std::chrono::duration<double>::zero()) return std::nullopt;
      slice_ms = std::min(slice_ms, static_cast<int>(std::chrono::duration<double, std::milli>(left).count()) + 1);
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, slice_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice_ms, 10)));
    }
  }
}

void Process::send_signal(int sig) {
  std::lock_guard lock(mutex_);
  if (collect_locked(false)) return;
  ::kill(pid_, sig);
}

void Process::kill() { send_signal(SIGKILL); }

void Process::write_stdin(std::string_view text) {
  std::lock_guard lock(stdin_mutex_);
  while (!text.empty()) {
    if (input_aborted_) throw os_error("cannot write to the child", EPIPE);
    if (stdin_fd_ < 0) throw os_error("cannot write to the child", EBADF);
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{stdin_fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    throw os_error("cannot write to the child", n < 0 ? errno : EIO);
  }
}

void Process::close_stdin() {
  std::lock_guard lock(stdin_mutex_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int Process::take_stdout() {
  std::lock_guard lock(mutex_);
  int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}

int Process::take_stderr() {
  std::lock_guard lock(mutex_);
  int fd = stderr_fd_;
  stderr_fd_ = -1;
  return fd;
}

// --- start and stop ------------------------------------------------------------------

std::shared_ptr<Process> spawn_group(const std::vector<std::string>& argv, StartOptions options) {
  platform::env::Environment env = options.env ? bot_credentials::sanitize_environment(*options.env)
                                               : bot_credentials::sanitize_environment();
  platform::process::SpawnOptions spawn_options{
      .argv = argv,
      .cwd = options.cwd,
      .env = std::move(env),
      .stdin_mode = options.stdin_mode,
      .stdout_mode = options.stdout_mode,
      .stderr_mode = options.stderr_mode,
  };
  if (is_windows()) {
    options.creationflags = _windows_creation_flags(options.creationflags);
    spawn_options.new_process_group = true;
  } else {
    spawn_options.new_session = true;
  }
  return std::make_shared<Process>(platform::process::spawn(spawn_options));
}

void _signal_group(Process& proc, int sig) {
  bool sent = false;
  bool running = proc.while_running([&](pid_t) {
    // The group saved at the start, never one looked up from the process id.
    sent = proc.group() > 0 && ::killpg(proc.group(), sig) == 0;
  });
  if (sent || !running) return;
  try {
    proc.send_signal(sig);
  } catch (...) {
    // The child alone could not be signalled either; nothing more to try.
  }
}

void _stop_group_windows(Process& proc, double grace_s) {
  try {
    platform::process::run({.argv = {"taskkill", "/T", "/F", "/PID", std::to_string(proc.pid())},
                            .stdout_mode = Stdio::pipe,
                            .stderr_mode = Stdio::pipe});
  } catch (const platform::process::SpawnError&) {
    try {
      proc.kill();
    } catch (...) {
    }
  }
  proc.wait(grace_s);
}

void stop_group(Process& proc, double grace_s) {
  // Whatever happens below, the child gets no more input: a write blocked on
  // a pipe that a left-behind member still holds ends now.
  proc.abort_input();
  if (proc.poll()) return;
  if (is_windows()) {
    _stop_group_windows(proc, grace_s);
    return;
  }
  _signal_group(proc, SIGTERM);
  if (proc.wait(grace_s)) return;
  _signal_group(proc, SIGKILL);
}

// --- LineReader -----------------------------------------------------------------------

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      throw os_error("cannot read from the child", errno);
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (pending_cr_) {
        pending_cr_ = false;
        if (c == '\n') continue;  // the "\n" of a "\r\n" was given already
      }
      if (c == '\r') {
        pending_cr_ = true;
        buffer_.push_back('\n');
      } else {
        buffer_.push_back(c);
      }
    }
    return true;
  }
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = platform::utf8::to_valid(std::string_view(buffer_).substr(0, end + 1));
      buffer_.erase(0, end + 1);
      return line;
    }
    if (eof_ || !fill()) {
      eof_ = true;
      if (buffer_.empty()) return std::nullopt;
      std::string line = platform::utf8::to_valid(buffer_);
      buffer_.clear();
      return line;
    }
  }
}

}  // namespace vardeko::procs
