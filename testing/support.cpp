#include "testing/support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

void make_executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

}  // namespace

TempDir::TempDir(std::string_view label) {
  fs::path base = fs::temp_directory_path();
  std::string pattern = (base / ("vardeko-" + std::string(label) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = fs::path(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable to remove them.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      platform::env::set(it->first, *it->second);
    } else {
      platform::env::unset(it->first);
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& p) { return p.first == name; });
  if (!known) saved_.emplace_back(name, platform::env::get(name));
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  platform::env::set(name, value);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  platform::env::unset(name);
  return *this;
}

ScopedEnv& ScopedEnv::prepend_path(const fs::path& folder) {
  auto old = platform::env::get("PATH").value_or("/usr/bin:/bin");
  return set("PATH", folder.string() + ":" + old);
}

StandInBin::StandInBin(const fs::path& folder) : folder_(folder) { fs::create_directories(folder_ / ".calls"); }

fs::path StandInBin::add_script(const std::string& name, const std::string& body) {
  fs::path calls = folder_ / ".calls" / name;
  fs::create_directories(calls);
  // Each call gets a folder named by its start time (and pid, to keep
  // simultaneous calls apart), so calls() can return them in order.
  std::string script =
      "#!/bin/sh\n"
      "__d=" + shell_quote(calls.string()) + "/$(date +%s%N)-$$\n"
      "mkdir -p \"$__d\"\n"
      "for __a in \"$@\"; do printf '%s\\0' \"$__a\"; done > \"$__d/args\"\n"
      "cat > \"$__d/input\"\n"
      "unset __d __a\n" +
      body + "\n";
  fs::path program = folder_ / name;
  make_executable(program, script);
  return program;
}

fs::path StandInBin::add(const std::string& name, const StandInReply& reply) {
  std::string body;
  if (reply.sleep_seconds > 0) body += "sleep " + std::to_string(reply.sleep_seconds) + "\n";
  body += "printf '%s' " + shell_quote(reply.out) + "\n";
  body += "printf '%s' " + shell_quote(reply.err) + " >&2\n";
  body += "exit " + std::to_string(reply.exit_code);
  return add_script(name, body);
}

std::vector<Call> StandInBin::calls(const std::string& name) const {
  std::vector<fs::path> dirs;
  fs::path calls_dir = folder_ / ".calls" / name;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(calls_dir, ec)) dirs.push_back(entry.path());
  std::sort(dirs.begin(), dirs.end());
  std::vector<Call> out;
  for (const auto& dir : dirs) {
    Call call;
    std::string raw = platform::files::read_file_if_exists(dir / "args").value_or("");
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t end = raw.find('\0', start);
      call.args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    call.input = platform::files::read_file_if_exists(dir / "input").value_or("");
    out.push_back(std::move(call));
  }
  return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void write_file(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

fs::path helper_program() { return fs::path(VARDEKO_TEST_HELPER); }

}  // namespace testing_support
