// Finding the vault tool in the user's own runtime folder, and one bounded
// request/reply exchange with it.
//
// The tool is handed bot tokens and hands them back, so it must be the one
// the desktop app installed for this user: a native executable inside the
// user's runtime folder, with nobody else able to change it or any folder on
// the way to it. Every exchange runs the tool in a session of its own, and
// the whole process group is killed afterwards, so nothing it started lingers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/core.hpp"

namespace vardeko::bot_credentials {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// --- vetting ---------------------------------------------------------------------

// Any failed check or system error while vetting: the cause is not told.
struct VetFailure {};

[[noreturn]] void vet_fail() { throw VetFailure{}; }

constexpr std::array<std::array<unsigned char, 4>, 9> SIGNATURES{{
    {0xCA, 0xFE, 0xBA, 0xBE},  // Mach-O universal
    {0xBE, 0xBA, 0xFE, 0xCA},  // the same, byte-swapped
    {0xCA, 0xFE, 0xBA, 0xBF},  // Mach-O universal, 64-bit offsets
    {0xBF, 0xBA, 0xFE, 0xCA},  // the same, byte-swapped
    {0xFE, 0xED, 0xFA, 0xCE},  // 32-bit Mach-O, big-endian
    {0xCE, 0xFA, 0xED, 0xFE},  // 32-bit Mach-O, little-endian
    {0xFE, 0xED, 0xFA, 0xCF},  // 64-bit Mach-O, big-endian
    {0xCF, 0xFA, 0xED, 0xFE},  // 64-bit Mach-O, little-endian
    {0x7F, 0x45, 0x4C, 0x46},  // ELF
}};

bool trusted_owner(uid_t owner) { return owner == ::getuid() || owner == 0; }
bool writable_by_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

struct stat lstat_or_fail(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) vet_fail();
  return st;
}

struct stat stat_or_fail(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) vet_fail();
  return st;
}

// Every component must exist and every link is followed.
fs::path resolve_strict(const std::string& path) {
  if (path.empty()) vet_fail();
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) vet_fail();
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// A path compared as written: "." parts and a final separator do not count.
fs::path as_compared(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

bool starts_with_components(const fs::path& whole, const fs::path& lead) {
  auto w = whole.begin();
  for (auto l = lead.begin(); l != lead.end(); ++l, ++w) {
    if (w == whole.end() || *w != *l) return false;
  }
  return true;
}

void check_signature(const fs::path& tool) {
  int fd = ::open(tool.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) vet_fail();
  std::array<unsigned char, 4> magic{};
  std::size_t got = 0;
  while (got < magic.size()) {
    ssize_t n = ::read(fd, magic.data() + got, magic.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < magic.size()) vet_fail();
  for (const auto& signature : SIGNATURES) {
    if (magic == signature) return;
  }
  vet_fail();
}

// The tool and each folder above it, up to the home folder (or up to the
// runtime folder when the home path runs through a link and so is not among
// the tool's ancestors): none may be owned by another user or writable by
// group or others.
void check_ancestry(const fs::path& tool, const fs::path& root, const fs::path& home) {
  bool home_is_ancestor = false;
  for (fs::path p = tool.parent_path();; p = p.parent_path()) {
    if (p == home) home_is_ancestor = true;
    if (p == p.parent_path()) break;
  }
  for (fs::path item = tool;; item = item.parent_path()) {
    struct stat st = stat_or_fail(item);
    if (!trusted_owner(st.st_uid) || writable_by_others(st.st_mode)) vet_fail();
    if (item == home) return;
    if (item == root && !home_is_ancestor) return;
    if (item == item.parent_path()) return;
  }
}

fs::path vet(const fs::path& raw_home) {
  const fs::path home = as_compared(raw_home);
  const fs::path install_root = home / RUNTIME_FOLDER;
  struct stat root_info = lstat_or_fail(install_root);
  if (!S_ISDIR(root_info.st_mode) || !trusted_owner(root_info.st_uid) || writable_by_others(root_info.st_mode)) {
    vet_fail();
  }
  const fs::path root = resolve_strict(install_root.string());
  struct stat canonical_info = stat_or_fail(root);
  if (canonical_info.st_dev != root_info.st_dev || canonical_info.st_ino != root_info.st_ino) vet_fail();

  // The override is read as it is, even when empty; the search path never counts.
  std::optional<std::string> override_path = platform::env::get("VARDEKO_TARNIX_BIN");
  const fs::path tool = resolve_strict(override_path ? *override_path : (home / DEFAULT_LAUNCHER).string());
  if (!starts_with_components(tool, root)) vet_fail();

  struct stat tool_info = stat_or_fail(tool);
  if (!S_ISREG(tool_info.st_mode) || ::access(tool.c_str(), X_OK) != 0) vet_fail();
  check_signature(tool);
  check_ancestry(tool, root, home);
  return tool;
}

// --- one exchange ------------------------------------------------------------------

[[noreturn]] void fail(std::string_view code) { throw CredentialError(code); }

// Writing to a pipe whose reader is gone must fail with EPIPE, not end the bridge.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

double seconds_left(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

int poll_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (ms < 0) return 0;
  if (ms > 60'000) return 60'000;
  return static_cast<int>(ms);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("unavailable");
}

std::string encode_request(const nlohmann::ordered_json& payload) {
  platform::json::WriteOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  options.ensure_ascii = true;
  return platform::json::dumps(payload, options);
}

// The tool's side of the exchange: the child, its three pipes and the
// clean-up that every way out runs.
class Exchange {
 public:
  explicit Exchange(const fs::path& tool) { start(tool); }
  ~Exchange() { finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Writes the request and collects standard output until every pipe is
  // closed; standard error is only counted.
  std::string talk(std::string_view request, Clock::time_point deadline) {
    std::string output;
    std::size_t position = 0;
    std::size_t counts[2] = {0, 0};  // stdout, stderr
    for (int fd : {in_, out_, err_}) set_nonblocking(fd);
    char buffer[_PIECE_SIZE];
    while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
      double remaining = seconds_left(deadline);
      if (remaining <= 0) fail("unavailable");
      std::vector<pollfd> fds;
      if (in_ >= 0) fds.push_back({in_, POLLOUT, 0});
      if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
      if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
      int ready = ::poll(fds.data(), fds.size(), poll_ms(remaining));
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail("unavailable");
      }
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == in_) {
          std::size_t piece = std::min(_PIECE_SIZE, request.size() - position);
          ssize_t n = ::write(in_, request.data() + position, piece);
          if (n > 0) {
            position += static_cast<std::size_t>(n);
          } else if (n < 0 && errno == EPIPE) {
            position = request.size();  // the tool stopped reading; its reply decides
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail("unavailable");
          }
          if (position == request.size()) close_fd(in_);
        } else if (p.fd == out_ || p.fd == err_) {
          bool is_out = p.fd == out_;
          int& fd = is_out ? out_ : err_;
          ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n == 0) {
            close_fd(fd);
          } else if (n > 0) {
            std::size_t& count = counts[is_out ? 0 : 1];
            count += static_cast<std::size_t>(n);
            if (count > MAX_OUTPUT) fail("unavailable");
            if (is_out) output.append(buffer, static_cast<std::size_t>(n));
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail("unavailable");
          }
        }
      }
    }
    return output;
  }

  // Waits until the child has ended, leaving it unreaped so its process id
  // (and with it the group id) stays reserved until the group is killed.
  // Returns its exit code, or none when a signal ended it.
  std::optional<int> await_exit(Clock::time_point deadline) {
    int pidfd = -1;
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) pidfd = static_cast<int>(fd);
#endif
    struct PidFd {
      int fd;
      ~PidFd() {
        if (fd >= 0) ::close(fd);
      }
    } holder{pidfd};
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        fail("unavailable");
      }
      if (info.si_pid == pid_) {
        if (info.si_code == CLD_EXITED) return info.si_status;
        return std::nullopt;
      }
      double remaining = seconds_left(deadline);
      if (remaining <= 0) fail("unavailable");
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, poll_ms(remaining));
      } else {
        ::poll(nullptr, 0, std::min(poll_ms(remaining), 5));
      }
    }
  }

 private:
  void start(const fs::path& tool) {
    ignore_sigpipe();
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {in, out, err}) {
        close_fd(p[0]);
        close_fd(p[1]);
      }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      close_all();
      fail("unavailable");
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Only the three standard streams reach the tool.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: it leads its own process group, which the
    // clean-up kills as a whole, and has no controlling terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::string program = tool.string();
    std::array<std::string, 3> words{program, "secrets", "_rpc"};
    std::array<char*, 4> argv{words[0].data(), words[1].data(), words[2].data(), nullptr};
    std::vector<std::string> entries = platform::env::to_entries(sanitize_environment());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      close_all();
      fail("unavailable");
    }
    pid_ = pid;
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    in[1] = out[0] = err[0] = -1;
    close_all();
  }

  // Kills whatever is left of the tool's group, reaps the tool and closes
  // the pipes. The tool has usually ended by now; its group may not have.
  void finish() noexcept {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);  // ESRCH: the group is already gone
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// A reply may repeat a key; the last one counts, as with common JSON readers.
nlohmann::ordered_json parse_reply(const std::string& output) {
  if (!platform::utf8::is_valid(output)) fail("incompatible_runtime");
  platform::json::ReadOptions options;
  options.object_builder = [](platform::json::Members&& members) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (auto& [key, value] : members) object[key] = std::move(value);
    return object;
  };
  try {
    return platform::json::loads(output, options);
  } catch (const platform::json::JsonReadError&) {
    fail("incompatible_runtime");
  }
}

bool is_protocol_version(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return value.get<long long>() == PROTOCOL_VERSION;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() == PROTOCOL_VERSION;
  return false;
}

}  // namespace

fs::path installed_tarnix() {
  if (platform::env::get("TARNIX_SECRETS_DIR")) throw CredentialError("permission_denied");
  const fs::path home = config::load_context().home;
  try {
    return vet(home);
  } catch (const VetFailure&) {
    throw CredentialError("unavailable");
  } catch (const std::filesystem::filesystem_error&) {
    throw CredentialError("unavailable");
  }
}

double _timeout_seconds(double timeout) {
  if (!std::isfinite(timeout) || timeout <= 0) throw CredentialError("invalid_request");
  return std::min(timeout, _TIMEOUT_CEILING);
}

double _timeout_seconds(const nlohmann::ordered_json& timeout) {
  if (timeout.is_boolean() || !timeout.is_number()) throw CredentialError("invalid_request");
  return _timeout_seconds(timeout.get<double>());
}

nlohmann::ordered_json _transport(const nlohmann::ordered_json& payload, double timeout) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(_timeout_seconds(timeout)));
  const fs::path tool = installed_tarnix();
  const std::string request = encode_request(payload);
  if (request.size() > MAX_OUTPUT) throw CredentialError("invalid_request");

  std::string output;
  std::optional<int> exit_code;
  {
    Exchange exchange(tool);
    output = exchange.talk(request, deadline);
    exit_code = exchange.await_exit(deadline);
  }  // the group is killed and the tool reaped here, on every way out

  nlohmann::ordered_json reply = parse_reply(output);
  if (!reply.is_object()) fail("incompatible_runtime");
  auto version = reply.find("protocol_version");
  if (version == reply.end() || !is_protocol_version(*version)) fail("incompatible_runtime");
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) {
      auto code = error->find("code");
      if (code == error->end()) throw CredentialError("unavailable");
      throw CredentialError::from_json(*code);
    }
    fail("unavailable");
  }
  auto result = reply.find("result");
  if (exit_code != 0 || result == reply.end() || !result->is_object()) fail("unavailable");
  return *result;
}

}  // namespace vardeko::bot_credentials
