#pragma once
// Test support for the daemon test and the installation observation: a
// private state folder, a real other process holding daemon.lock the way a
// running daemon does, and observation files as a daemon records them.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "testing/support.hpp"
#include "vardeko/config_core.hpp"

namespace vardeko::settings_testing {

// A private state folder with the configuration loaded from it, and no
// assistant-name pin in this process's environment.
struct StateFolder {
  testing_support::TempDir tmp{"state"};
  std::filesystem::path state = tmp / "state";
  config::ScopedLoadContext load{[this] {
    config::LoadContext c;
    c.home = tmp.path();
    c.env = {{"VARDEKO_STATE_DIR", state.string()}};
    return c;
  }()};
  testing_support::ScopedEnv env{};

  StateFolder() { env.unset("VARDEKO_ASSISTANT_NAME"); }
  std::filesystem::path lock_file() const { return state / "daemon.lock"; }
  std::filesystem::path observation_file() const { return state / "installation-observation.json"; }
};

// Another process holding the exclusive lock on daemon.lock until release(),
// with its process id written into the file first, as a daemon leaves it.
class DaemonStandIn {
 public:
  explicit DaemonStandIn(const std::filesystem::path& lock_file, bool write_pid = true) {
    std::filesystem::create_directories(lock_file.parent_path());
    child_ = platform::process::spawn({.argv = {testing_support::helper_program().string(), "lock", lock_file.string()},
                                       .stdin_mode = platform::process::Stdio::pipe});
    // The helper says "locked" once it holds the lock.
    char buffer[16];
    ready_ = ::read(child_.stdout_fd(), buffer, sizeof buffer) > 0;
    // Written in place, so the locked file stays the one at the path.
    if (write_pid) testing_support::write_file(lock_file, std::to_string(child_.pid()) + "\n");
  }
  ~DaemonStandIn() { release(); }
  DaemonStandIn(const DaemonStandIn&) = delete;
  DaemonStandIn& operator=(const DaemonStandIn&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  void release() {
    if (released_) return;
    released_ = true;
    child_.close_stdin();
    child_.wait();
  }

 private:
  platform::process::Child child_;
  bool ready_ = false;
  bool released_ = false;
};

// An observation as a daemon records it; `pid` none leaves the member out.
inline nlohmann::ordered_json observation(std::optional<long long> pid, const std::string& pin = "") {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["schema_version"] = 1;
  o["contract"] = "bot-settings.v1";
  if (pid) o["pid"] = *pid;
  o["recorded_at"] = 1700000000;
  o["assistant_name_pin"] = pin;
  o["timeout_max_origin"] = "default";
  o["defaults"] = {{"harness", "claude"}};
  return o;
}

inline void write_observation(const StateFolder& folder, const nlohmann::ordered_json& value) {
  testing_support::write_file(folder.observation_file(), value.dump(2) + "\n");
}

}  // namespace vardeko::settings_testing
