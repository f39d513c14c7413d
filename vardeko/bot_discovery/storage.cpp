#include "vardeko/bot_discovery/storage.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"

namespace vardeko::bot_discovery {

namespace fs = std::filesystem;

profiles::Profile _profile(std::string_view profile) {
  try {
    return profiles::get_profile(profile);
  } catch (const profiles::ProfileError&) {
    throw DiscoveryError("invalid_profile", std::string(PROFILE_NOT_AVAILABLE_MESSAGE));
  }
}

fs::path _path(std::string_view profile, std::string_view kind) {
  try {
    profiles::validate_slug(profile);
  } catch (const profiles::ProfileError&) {
    throw DiscoveryError("invalid_profile", std::string(CHOOSE_PROFILE_MESSAGE));
  }
  fs::path folder = config::STATE_DIR() / "bot-discovery";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  return folder / (std::string(profile) + "-" + std::string(kind) + ".json");
}

Json _read(const fs::path& path) {
  try {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > MAX_RECORD_BYTES) return Json::object();
    Json data = Json::parse(platform::files::read_file(path));
    return data.is_object() ? data : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

void _write(const fs::path& path, const Json& data) {
  const std::string text = platform::json::dumps(data);  // a value without JSON form fails here, unchanged
  try {
    platform::files::atomic_write(path, text, {.mode = 0600, .temp_prefix = ".discovery-", .create_parents = false});
  } catch (const platform::files::FileError&) {
    throw DiscoveryError("write_failed", std::string(WRITE_FAILED_MESSAGE));
  }
}

Json _terminate(const Json& session, std::string_view state) {
  auto member = [&](const char* key, const Json& fallback) {
    auto it = session.find(key);
    return it == session.end() ? fallback : *it;
  };
  return Json{{"session_id", member("session_id", nullptr)},
              {"state", state},
              {"expires_at", member("expires_at", 0)},
              {"candidates", Json::array()},
              {"overflow", false}};
}

Json _identity(std::string_view profile) {
  profiles::Profile record = _profile(profile);
  try {
    credential_lifecycle::assert_readable(record);
  } catch (const bot_credentials::CredentialError& e) {
    throw DiscoveryError(std::string(e.code()), e.what());
  }
  Json identity = Json::object();
  identity["bot_id"] = record.bot_id ? Json(*record.bot_id) : Json(nullptr);
  identity["credential"] = record.credential ? record.credential->get() : Json(nullptr);
  identity["credential_id"] = record.credential_id ? Json(*record.credential_id) : Json(nullptr);
  identity["generation"] = record.generation ? Json(*record.generation) : Json(nullptr);
  identity["enabled"] = record.enabled;
  return identity;
}

bool _pid_alive(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

double _now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string _healthy(const Json& runtime) {
  auto get = [&](const char* key) -> const Json* {
    auto it = runtime.find(key);
    return it == runtime.end() ? nullptr : &*it;
  };
  const Json* beat = get("heartbeat");
  if (!beat || !beat->is_number() || !std::isfinite(beat->get<double>())) return "offline";
  const double heartbeat = beat->get<double>();
  const double max_age = std::max(60.0, static_cast<double>(config::transport().POLL_TIMEOUT) + 60.0);
  if (_now() - heartbeat > max_age || _now() < heartbeat) return "offline";
  const Json* version = get("contract_version");
  if (!version || !version->is_number_integer() || version->get<long long>() != 1) return "offline";
  const Json* generation = get("generation");
  if (!generation || !generation->is_string() || generation->get<std::string>().empty()) return "offline";
  const Json* pid = get("pid");
  if (!pid || !pid->is_number_integer() || pid->get<long long>() <= 0) return "offline";
  if (!_pid_alive(pid->get<long long>())) return "offline";
  const Json* status = get("status");
  if (status && *status == "conflict") return "conflict";
  if (status && *status == "healthy") return "healthy";
  return "offline";
}

}  // namespace vardeko::bot_discovery
