// The read-only view of the daemon and the credential upgrade that status
// commands show: nothing here writes, and daemon.lock is only probed.
#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_upgrade_service.hpp"
#include "vardeko/daemon/install.hpp"
#include "vardeko/lock.hpp"

namespace vardeko::credential_upgrade_service {

using Json = nlohmann::ordered_json;

std::filesystem::path _heartbeat_path() { return config::STATE_DIR() / HEARTBEAT_FILE; }

namespace {

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A lock file that cannot be opened counts as no daemon.
bool process_running() {
  try {
    return lock::held_elsewhere();
  } catch (const std::exception&) {
    return false;
  }
}

// The heartbeat when it counts: fresh, and written by the process that the
// lock file names. None for a missing or unreadable file.
std::optional<Json> counting_heartbeat(double now) {
  auto text = platform::files::read_text_or_none(_heartbeat_path());
  if (!text) return std::nullopt;
  Json beat = Json::parse(*text, nullptr, false);
  if (beat.is_discarded() || !beat.is_object()) return std::nullopt;
  auto stamp = beat.find("timestamp");
  if (stamp == beat.end() || !stamp->is_number() || stamp->is_boolean()) return std::nullopt;
  if (now - stamp->get<double>() > HEARTBEAT_FRESH_SECONDS) return std::nullopt;
  auto pid = beat.find("pid");
  if (pid == beat.end()) return std::nullopt;
  std::string pid_text = pid->is_string() ? pid->get<std::string>() : pid->dump();
  auto holder = platform::files::read_text_or_none(config::state_paths().LOCK_FILE);
  if (!holder || pid_text != trimmed(*holder)) return std::nullopt;
  return beat;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Json service_status(const Json* record, std::optional<double> now) {
  const bool running = process_running();
  std::optional<Json> beat = running ? counting_heartbeat(now.value_or(wall_now())) : std::nullopt;
  Json generation = nullptr;
  if (beat) {
    auto it = beat->find("process_generation");
    if (it != beat->end()) generation = *it;
  }
  Json candidate = nullptr;
  if (record) {
    auto it = record->find("candidate_path");
    if (it != record->end()) candidate = *it;
  }
  Json out;
  out["registered"] = std::filesystem::exists(daemon_install::unit_path());
  out["recovery_registered"] = std::filesystem::exists(daemon_install::recovery_unit_path());
  out["process_running"] = running;
  out["recent_heartbeat"] = beat.has_value();
  out["process_generation"] = generation;
  out["candidate_path"] = candidate;
  return out;
}

Json status() {
  // No batch upgrade journal is kept by this installation yet: the status
  // starts from the form without one.
  Json out;
  out["upgrade_protocol_version"] = 1;
  out["state"] = "not_needed";
  out["profiles"] = Json::array();
  out["committed"] = false;
  std::optional<Json> record = _read();
  if (record) {
    auto blocked = record->find("blocked_context_override");
    if (blocked != record->end() && *blocked == true) {
      out["state"] = "blocked";
      out["error"] = "permission_denied";
      out["committed"] = false;
      out["activation_state"] = "context_override_forbidden";
    } else if (auto activation = record->find("activation_state");
               activation != record->end() && activation->is_string()) {
      out["activation_state"] = *activation;
    }
  }
  out["service"] = service_status(record ? &*record : nullptr);
  return out;
}

}  // namespace vardeko::credential_upgrade_service
