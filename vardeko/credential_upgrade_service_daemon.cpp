#include "vardeko/credential_upgrade_service_daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_upgrade_service.hpp"
#include "vardeko/keychain.hpp"

namespace vardeko::credential_upgrade_service {

using Json = nlohmann::ordered_json;

namespace {

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool token_variable(std::string_view name) {
  const std::string up = upper(name);
  return up.starts_with("VARDEKO_BOT_TOKEN") || up.starts_with("TELEGRAM_BOT_TOKEN");
}

std::string lower_trimmed(std::string_view text) {
  std::string out(config::_trim(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the older secret store of `backend` holds the default bot token.
bool legacy_default_token(const std::string& backend, const platform::env::Environment& env) {
  const std::string account(config::BOT_TOKEN_ACCOUNT);
  if (backend == "file") {
    auto dir = env.find("VARDEKO_SECRETS_DIR");
    std::filesystem::path folder = dir != env.end() && !config::_trim(dir->second).empty()
                                       ? std::filesystem::path(std::string(config::_trim(dir->second)))
                                       : keychain::secrets_dir();
    return regular_file(folder / account);
  }
  try {
    auto found = keychain::_security({"find-generic-password", "-a", account, "-s",
                                      std::string(config::KEYCHAIN_SERVICE)},
                                     {.timeout = keychain::KEYCHAIN_TOOL_TIMEOUT_S});
    return found.returncode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

DaemonCandidateHandoff::DaemonCandidateHandoff(std::string candidate_path, std::string message)
    : std::runtime_error(std::move(message)), candidate_path_(std::move(candidate_path)) {}

void DaemonCandidateHandoff::execute() const {
  // The candidate is started only once its recorded digest was checked; no
  // check exists in this build, so the hand-over does not happen.
  throw std::runtime_error(std::string(HANDOFF_NOT_EXECUTED_MESSAGE));
}

void enforce_startup_candidate() {
  // Without a service record no upgrade names an executable to start from.
  if (!_read()) return;
}

bool configured_profiles(const std::optional<platform::env::Environment>& environment) {
  const platform::env::Environment env = environment ? *environment : platform::env::snapshot();
  if (regular_file(config::state_paths().PROFILES_FILE)) return true;
  if (regular_file(config::state_paths().OFFSET_FILE)) return true;
  for (const auto& [name, value] : env) {
    if (token_variable(name)) return true;
  }
  std::string backend;
  if (auto named = env.find("VARDEKO_SECRETS_BACKEND"); named != env.end()) backend = lower_trimmed(named->second);
  if (backend != "keychain" && backend != "file") backend = keychain::secrets_backend();
  if (backend != "keychain" && backend != "file") return false;
  return legacy_default_token(backend, env);
}

void heartbeat(std::string_view process_generation) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json record{{"timestamp", now}, {"pid", static_cast<long long>(::getpid())},
              {"process_generation", std::string(process_generation)}};
  _private_write(config::STATE_DIR() / HEARTBEAT_FILE, record.dump());
}

Json daemon_reconcile(const std::optional<platform::env::Environment>& /*environment*/,
                      const ReconcileOptions& /*options*/) {
  return Json{{"upgrade_protocol_version", 1}, {"state", "not_needed"}, {"profiles", Json::array()},
              {"committed", false}};
}

std::optional<bool> confirm_profile(std::string_view /*slug*/, std::string_view /*process_generation*/) {
  return std::nullopt;
}

}  // namespace vardeko::credential_upgrade_service
