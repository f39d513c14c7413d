#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform::process {
namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writing to a pipe whose reader is gone must fail with EPIPE, not kill this
// process. Children get every signal back at its default (see spawn).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

void make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::string("cannot create pipe: ") + std::strerror(errno), errno);
  p.read = fds[0];
  p.write = fds[1];
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string program_path(const SpawnOptions& options) {
  const std::string& name = options.argv.front();
  if (name.find('/') != std::string::npos) return name;
  std::string path_value;
  if (options.env) {
    auto it = options.env->find("PATH");
    if (it != options.env->end()) path_value = it->second;
  } else {
    path_value = env::get("PATH").value_or("");
  }
  if (auto found = find_executable(name, path_value)) return found->string();
  throw SpawnError("cannot start " + name + ": program not found on PATH", ENOENT);
}

// Connects child descriptor `target` according to `mode`; keeps the parent's
// end of a pipe in `parent_end`.
void wire(FileActions& actions, Stdio mode, int target, bool child_reads, Pipe& pipe_store,
          int& parent_end) {
  switch (mode) {
    case Stdio::inherit:
      return;
    case Stdio::null:
      posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
      return;
    case Stdio::pipe:
      make_pipe(pipe_store);
      posix_spawn_file_actions_adddup2(actions.get(), child_reads ? pipe_store.read : pipe_store.write, target);
      parent_end = child_reads ? pipe_store.write : pipe_store.read;
      return;
  }
}

std::optional<ExitStatus> reap(pid_t pid, bool block) {
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    if (r == pid) return decode_status(raw);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: reaped elsewhere (or never ours); nothing more can be learned.
    return ExitStatus{};
  }
}

// A descriptor that becomes readable when the process ends, or -1 where the
// kernel cannot give one (callers then poll with a short period).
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

int poll_timeout_ms(std::optional<clock::time_point> until, bool have_pidfd) {
  int cap = have_pidfd ? -1 : 20;
  if (!until) return cap;
  auto left = std::chrono::duration_cast<milliseconds>(*until - clock::now()).count();
  int ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
  return cap < 0 ? ms : std::min(ms, cap);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void send_signal(pid_t pid, bool group, int sig) {
  if (pid <= 0) return;
  ::kill(group ? -pid : pid, sig);
}

}  // namespace

// --- Child ---------------------------------------------------------------

Child::~Child() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (pid_ > 0 && !status_) try_wait();
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), stdin_fd_(o.stdin_fd_), stdout_fd_(o.stdout_fd_),
      stderr_fd_(o.stderr_fd_), status_(o.status_) {
  o.pid_ = -1;
  o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

void Child::close_stdin() { close_fd(stdin_fd_); }
void Child::close_stdout() { close_fd(stdout_fd_); }
void Child::close_stderr() { close_fd(stderr_fd_); }

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  status_ = reap(pid_, false);
  return status_;
}

ExitStatus Child::wait() {
  if (!status_ && pid_ > 0) status_ = reap(pid_, true);
  return status_.value_or(ExitStatus{});
}

std::optional<ExitStatus> Child::wait_for(milliseconds timeout) {
  if (try_wait()) return status_;
  const auto deadline = clock::now() + timeout;
  int pidfd = open_pidfd(pid_);
  while (!try_wait()) {
    if (clock::now() >= deadline) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, poll_timeout_ms(deadline, true));
    } else {
      ::poll(nullptr, 0, poll_timeout_ms(deadline, false));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_;
}

void Child::signal(int sig) const {
  if (status_ && !own_group_) return;  // never signal a reaped (maybe reused) pid
  send_signal(pid_, own_group_, sig);
}

ExitStatus Child::stop(milliseconds grace) {
  if (try_wait() && !own_group_) return *status_;
  signal(SIGTERM);
  if (!wait_for(grace)) signal(SIGKILL);
  return wait();
}

// --- spawn -----------------------------------------------------------------

Child spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw SpawnError("cannot start a program: no arguments given", EINVAL);
  ignore_sigpipe_once();
  std::string program = program_path(options);
  if (options.cwd) {
    struct stat st {};
    if (::stat(options.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      int err = errno ? errno : ENOTDIR;
      throw SpawnError("cannot start " + options.argv.front() + ": working folder " + options.cwd->string() +
                           " is not usable",
                       err);
    }
  }

  FileActions actions;
  Pipe in, out, err;
  Child child;
  wire(actions, options.stdin_mode, 0, true, in, child.stdin_fd_);
  wire(actions, options.stdout_mode, 1, false, out, child.stdout_fd_);
  wire(actions, options.stderr_mode, 2, false, err, child.stderr_fd_);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
  // Only the three standard streams reach the child, also descriptors that a
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (options.env) {
    env_entries = env::to_entries(*options.env);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                         options.env ? envp.data() : environ);
  if (rc != 0) {
    child.stdin_fd_ = child.stdout_fd_ = child.stderr_fd_ = -1;  // the Pipes close them
    throw SpawnError("cannot start " + options.argv.front() + ": " + std::strerror(rc), rc);
  }
  // The parent keeps only its own ends; the Pipe holders close the rest.
  if (child.stdin_fd_ >= 0) in.write = -1;
  if (child.stdout_fd_ >= 0) out.read = -1;
  if (child.stderr_fd_ >= 0) err.read = -1;
  child.pid_ = pid;
  child.own_group_ = options.new_process_group || options.new_session;
  return child;
}

// --- run -------------------------------------------------------------------

RunResult run(const RunOptions& options) {
  Child child = spawn(SpawnOptions{
      .argv = options.argv,
      .cwd = options.cwd,
      .env = options.env,
      .stdin_mode = options.input ? Stdio::pipe : Stdio::null,
      .stdout_mode = options.stdout_mode,
      .stderr_mode = options.stderr_mode,
      .new_process_group = options.new_process_group,
  });
  RunResult result;
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  int in_fd = child.stdin_fd(), out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  if (in_fd >= 0 && pending.empty()) {
    child.close_stdin();
    in_fd = -1;
  }
  int pidfd = open_pidfd(child.pid());

  std::optional<clock::time_point> deadline;
  if (options.timeout) deadline = clock::now() + *options.timeout;
  std::optional<clock::time_point> kill_at;    // when SIGKILL follows SIGTERM
  std::optional<clock::time_point> give_up_at; // stop waiting for pipes held by others
  bool killed = false;

  auto read_into = [](int& fd, std::string& sink, auto close_fn) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_fn();
      fd = -1;
      return;
    }
  };

  for (;;) {
    bool exited = child.try_wait().has_value();
    bool pipes_open = in_fd >= 0 || out_fd >= 0 || err_fd >= 0;
    if (exited && !pipes_open) break;
    if (exited && give_up_at && clock::now() >= *give_up_at) break;

    std::vector<pollfd> fds;
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (pidfd >= 0 && !exited) fds.push_back({pidfd, POLLIN, 0});

    std::optional<clock::time_point> wake;
    for (auto t : {result.timed_out ? std::nullopt : deadline, killed ? std::nullopt : kill_at, give_up_at}) {
      if (t && (!wake || *t < *wake)) wake = t;
    }
    int ms = poll_timeout_ms(wake, pidfd >= 0 || exited);
    if (fds.empty() && ms < 0) ms = 20;
    const bool stopping = result.timed_out || result.cancelled;
    if (options.cancelled && !stopping && (ms < 0 || ms > 50)) ms = 50;
    ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), ms);

    if (in_fd >= 0) {
      ssize_t n = ::write(in_fd, pending.data(), std::min<std::size_t>(pending.size(), 65536));
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      bool broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (pending.empty() || broken) {  // EPIPE: the child stopped reading; the rest is dropped
        child.close_stdin();
        in_fd = -1;
      }
    }
    if (out_fd >= 0) read_into(out_fd, result.out, [&] { child.close_stdout(); });
    if (err_fd >= 0) read_into(err_fd, result.err, [&] { child.close_stderr(); });

    auto now = clock::now();
    if (options.cancelled && !result.timed_out && !result.cancelled && !exited && options.cancelled()) {
      result.cancelled = true;
      child.signal(SIGTERM);
      kill_at = now + options.grace;
      give_up_at = now + options.grace + milliseconds(500);
    }
    if (deadline && !result.timed_out && !result.cancelled && now >= *deadline) {
      result.timed_out = true;
      child.signal(SIGTERM);
      kill_at = now + options.grace;
      give_up_at = now + options.grace + milliseconds(500);
    }
    if (kill_at && !killed && now >= *kill_at) {
      killed = true;
      // Also when the leader is gone but its group still holds the pipes.
      if (!child.try_wait() || child.own_group()) child.signal(SIGKILL);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  result.status = child.wait();
  return result;
}

void stop_group(pid_t pgid, milliseconds grace) {
  if (pgid <= 1) return;
  if (::kill(-pgid, SIGTERM) != 0) return;  // the group is already gone
  const auto deadline = clock::now() + grace;
  while (clock::now() < deadline) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(-pgid, SIGKILL);
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    return is_executable_file(p) ? std::optional<fs::path>(p) : std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view folder = path_value.substr(start, end - start);
    fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / fs::path(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace platform::process
