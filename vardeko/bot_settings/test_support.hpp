#pragma once
// Test support for the daemon test and the installation observation: a
// private state folder, a real other process holding daemon.lock the way a
// running daemon does, and observation files as a daemon records them.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"

namespace vardeko::settings_testing {

// A private state folder with the configuration loaded from it, and no
// assistant-name pin in this process's environment.
struct StateFolder : testing_support::StateFolder {
  testing_support::ScopedEnv env{};

  StateFolder() { env.unset("VARDEKO_ASSISTANT_NAME"); }
  std::filesystem::path lock_file() const { return state / "daemon.lock"; }
  std::filesystem::path observation_file() const { return state / "installation-observation.json"; }
};

// Another process holding the exclusive lock on daemon.lock until release(),
// with its process id written into the file first, as a daemon leaves it.
class DaemonStandIn {
 public:
  explicit DaemonStandIn(const std::filesystem::path& lock_file, bool write_pid = true) : holder_(lock_file) {
    // Written in place, so the locked file stays the one at the path.
    if (write_pid) testing_support::write_file(lock_file, std::to_string(holder_.pid()) + "\n");
  }

  bool ready() const { return holder_.locked(); }
  pid_t pid() const { return holder_.pid(); }
  void release() { holder_.release(); }

 private:
  testing_support::LockHolder holder_;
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
