#include "vardeko/steer/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/procs.hpp"

namespace vardeko::steer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWindowsRuntimeBinary = "vardeko.exe";

bool on_windows(std::optional<bool> windows) { return windows.value_or(procs::is_windows()); }

// The first element of this process's argument vector.
std::string process_argv0() {
  try {
    std::string cmdline = platform::files::read_file("/proc/self/cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
  } catch (const std::exception&) {
    return "";
  }
}

fs::path resolved(const std::string& started) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(started), ec);
  if (ec) return fs::path(started);
  fs::path real = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : real;
}

std::optional<std::string> env_value(const std::optional<platform::env::Environment>& env, const std::string& name) {
  if (!env) return platform::env::get(name);
  auto it = env->find(name);
  if (it == env->end()) return std::nullopt;
  return it->second;
}

bool has_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = platform::utf8::next(text, pos);
    if (c && platform::unicode::is_space(*c)) return true;
  }
  return false;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw OSError("cannot " + what + " " + path.string() + ": " + std::strerror(err), err);
}

// The whole file, or none when it does not exist.
std::optional<std::string> existing(const fs::path& path) {
  try {
    return platform::files::read_file_if_exists(path);
  } catch (const platform::files::FileError& e) {
    throw OSError(e.what(), e.error_number());
  }
}

void write_in_place(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("write", path, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail("write", path, errno);
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> _windows_runtime_binary(const std::optional<platform::env::Environment>& env) {
  std::optional<std::string> local = env_value(env, "LOCALAPPDATA");
  fs::path base = (local && !local->empty()) ? fs::path(*local) : config::load_context().home / "AppData" / "Local";
  fs::path candidate = base / "Vardeko" / "runtime" / std::string(kWindowsRuntimeBinary);
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

std::string vardeko_bin(const VardekoBinOptions& options) {
  fs::path started = resolved(options.argv0 ? *options.argv0 : process_argv0());
  if (started.filename().string().find("vardeko") != std::string::npos) return started.string();
  std::string search = options.search_path ? *options.search_path : platform::env::get("PATH").value_or("");
  // An empty search path names no folder (not the current one).
  if (!search.empty()) {
    if (auto found = platform::process::find_executable("vardeko", search)) return found->string();
  }
  if (on_windows(options.windows)) {
    if (auto runtime = _windows_runtime_binary(options.env)) return runtime->string();
  }
  return started.string();
}

std::string _shell_word(std::string_view text) {
  static constexpr std::string_view kPlain = "@%+=:,./_-";
  bool plain = !text.empty();
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 0x80) && kPlain.find(c) == std::string_view::npos) plain = false;
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string _hook_command(const fs::path& script_path, std::optional<bool> windows) {
  std::string text = script_path.string();
  if (on_windows(windows)) return has_space(text) ? "\"" + text + "\"" : text;
  return _shell_word(text);
}

void _ensure_dir(std::string_view channel) {
  fs::path folder = config::steer_dir({.channel = channel});
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    int err = ec ? ec.value() : ENOTDIR;
    fail("create folder", folder, err);
  }
  ::chmod(folder.c_str(), 0700);  // a refusal leaves the folder usable
}

void _write_if_changed(const fs::path& path, std::string_view content, std::optional<bool> windows) {
  if (auto current = existing(path)) {
    // A damaged (non-UTF-8) file is simply not what we want there.
    if (platform::utf8::is_valid(*current) && universal_newlines(*current) == content) return;
  }
  if (!on_windows(windows)) {
    write_in_place(path, content);
    return;
  }
  std::string crlf;
  for (char c : content) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  write_in_place(path, crlf);
}

void _write_bytes_if_changed(const fs::path& path, std::string_view data) {
  if (auto current = existing(path); current && *current == data) return;
  write_in_place(path, data);
}

}  // namespace vardeko::steer
