#pragma once
// The daemon's side of the credential upgrade service: the start-up decision,
// whether the installation has any bot configuration at all, the heartbeat
// that names the running daemon's process generation, the reconciliation
// that moves a pending upgrade forward and the per-profile confirmation of a
// runner live on its upgraded credential.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/env.hpp"

#include "vardeko/credential_upgrade_service.hpp"

namespace vardeko::credential_upgrade_service {

inline constexpr std::string_view HANDOFF_NOT_EXECUTED_MESSAGE = "Candidate handoff did not execute";

// The running daemon must be replaced by a verified candidate executable.
class DaemonCandidateHandoff : public std::runtime_error {
 public:
  explicit DaemonCandidateHandoff(std::string candidate_path = {}, std::string message = "Candidate handoff due");
  const std::string& candidate_path() const { return candidate_path_; }
  // Replaces the process image with the verified candidate started as
  // `daemon run`; returns only by raising (HANDOFF_NOT_EXECUTED_MESSAGE).
  [[noreturn]] void execute() const;

 private:
  std::string candidate_path_;
};

// Returns when nothing stands in the way of this executable.
void enforce_startup_candidate();

// Whether the installation has any bot configuration: profiles.json, the
// older offset file, a bot-token variable in `environment` (the process
// environment when none), or a default bot token in the older secret store of
// the backend that environment names.
bool configured_profiles(const std::optional<platform::env::Environment>& environment = std::nullopt);

// Writes {"timestamp", "pid", "process_generation"} privately to the
// heartbeat file in the state folder; write errors pass through.
void heartbeat(std::string_view process_generation);

struct ReconcileOptions {
  bool pollers_stopped = false;
};
// The upgrade status record after moving a pending upgrade forward from the
// daemon's side. Without an upgrade journal there is nothing to move:
// {"upgrade_protocol_version": 1, "state": "not_needed", "profiles": [],
// "committed": false}.
nlohmann::ordered_json daemon_reconcile(const std::optional<platform::env::Environment>& environment,
                                        const ReconcileOptions& options = {});

// False while the upgrade coordinator's lock is busy; none otherwise.
std::optional<bool> confirm_profile(std::string_view slug, std::string_view process_generation);

}  // namespace vardeko::credential_upgrade_service
