// Stand-in for the vault request channel of the desktop product's `tarnix`
// tool (`tarnix secrets _rpc`), for tests. It is a native executable because
// the bridge refuses to hand bot tokens to a script.
//
// TARNIX_RPC_STANDIN names a folder that scripts the answers. The request's
// "op" picks the files: for each setting below, "<op>.<setting>" is used when
// it exists, else "<setting>":
//   reply       written to standard output as it is (missing: nothing)
//   stderr      written to standard error
//   exit        the exit status (missing: 0); "term": end by SIGTERM
//   delay       seconds to wait after reading the request, before answering
//   early       present: answer (reply and stderr) before reading the request
//   no-read     present: close standard input without reading it
//   grandchild  "hold": leave a process behind that keeps standard output
//               open; "detach": leave one behind with its streams closed
// With a file "keep" in the folder the stand-in also remembers, as a vault
// does, the value of each "create" under its name (in <folder>/kept/), and a
// "lookup" of a remembered name answers it instead of its scripted reply.
//
// Every call is recorded in its own folder under <folder>/calls/, named so
// that the folders sort in the order the calls started:
//   args        the whole argument vector, each followed by a NUL byte
//   stdin       everything read from standard input
//   env         the environment, one "NAME=value" entry per line
//   fds         the open descriptors, one number per line
//   ids         "pid pgid sid"
//   grandchild.pid  the id of the process left behind
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string folder;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// "<op>.<name>" when present, else "<name>".
std::optional<std::string> setting(const std::string& op, const std::string& name) {
  if (!op.empty()) {
    if (auto v = read_file(folder + "/" + op + "." + name)) return v;
  }
  return read_file(folder + "/" + name);
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The "op" of a compact JSON request, found by its text; enough for a stand-in.
std::string op_of(const std::string& request) {
  const std::string key = "\"op\":\"";
  auto at = request.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  auto end = request.find('"', start);
  return end == std::string::npos ? "" : request.substr(start, end - start);
}

// The raw (still escaped) text of a string member of a compact JSON request.
std::optional<std::string> text_member(const std::string& request, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = request.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  for (auto i = at + key.size(); i < request.size(); ++i) {
    if (request[i] == '"') return out;
    if (request[i] == '\\' && i + 1 < request.size()) out += request[i++];
    out += request[i];
  }
  return std::nullopt;
}

std::string kept_path(const std::string& name) {
  std::string file;
  for (char c : name) file += (c == '/' || c == '%') ? '_' : c;
  return folder + "/kept/" + file;
}

// The vault's memory in "keep" mode; true when it answered the request.
bool keep(const std::string& op, const std::string& request) {
  if (!read_file(folder + "/keep")) return false;
  auto name = text_member(request, "name");
  if (!name) return false;
  if (op == "create") {
    if (auto value = text_member(request, "value")) {
      ::mkdir((folder + "/kept").c_str(), 0700);
      write_file(kept_path(*name), *value);
    }
    return false;
  }
  if (op != "lookup") return false;
  auto value = read_file(kept_path(*name));
  if (!value) return false;
  write_all(1, "{\"protocol_version\":1,\"ok\":true,\"result\":{\"found\":true,\"value\":\"" + *value + "\"}}");
  return true;
}

std::string open_descriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::string out;
  for (int fd : fds) out += std::to_string(fd) + "\n";
  return out;
}

void answer(const std::string& op) {
  if (auto err = setting(op, "stderr")) write_all(2, *err);
  if (auto reply = setting(op, "reply")) write_all(1, *reply);
}

void sleep_seconds(double seconds) {
  if (seconds <= 0) return;
  timespec span{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}

void leave_grandchild(const std::string& mode, const std::string& call) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (mode.rfind("detach", 0) == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Lives on until somebody kills it (at most a minute).
    sleep_seconds(60);
    ::_exit(0);
  }
  if (pid > 0) write_file(call + "/grandchild.pid", std::to_string(pid));
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("TARNIX_RPC_STANDIN");
  if (dir == nullptr) {
    std::cerr << "tarnix stand-in: TARNIX_RPC_STANDIN must name the reply folder\n";
    return 2;
  }
  folder = dir;

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  std::snprintf(name, sizeof name, "%lld%09ld-%d", static_cast<long long>(now.tv_sec), now.tv_nsec,
                static_cast<int>(::getpid()));
  ::mkdir((folder + "/calls").c_str(), 0700);
  const std::string call = folder + "/calls/" + name;
  ::mkdir(call.c_str(), 0700);

  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + '\0';
  write_file(call + "/args", args);
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
  write_file(call + "/env", env);
  write_file(call + "/fds", open_descriptors());
  write_file(call + "/ids", std::to_string(::getpid()) + " " + std::to_string(::getpgid(0)) + " " +
                                std::to_string(::getsid(0)));

  // The op is not known before the request is read; the general settings
  // decide how it is read.
  std::string request;
  bool early = read_file(folder + "/early").has_value();
  if (early) answer("");
  if (read_file(folder + "/no-read")) {
    ::close(0);
  } else {
    request = read_all(0);
  }
  write_file(call + "/stdin", request);
  const std::string op = op_of(request);

  if (auto mode = setting(op, "grandchild")) leave_grandchild(*mode, call);
  if (auto delay = setting(op, "delay")) sleep_seconds(std::atof(delay->c_str()));
  if (!early && !keep(op, request)) answer(op);
  auto code = setting(op, "exit");
  if (code && code->rfind("term", 0) == 0) ::raise(SIGTERM);
  return code ? std::atoi(code->c_str()) : 0;
}
