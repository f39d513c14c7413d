#include "vardeko/state/store.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/turns_bridge.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

std::mutex& catalog_store_mutex() {
  static std::mutex m;
  return m;
}

CatalogStore& installed_catalog_store() {
  static CatalogStore store;
  return store;
}

bool nothing_installed(const CatalogStore& store) {
  return store.active == nullptr && store.value == nullptr && store.write == nullptr;
}

CatalogStore current_catalog_store() {
  {
    std::lock_guard lock(catalog_store_mutex());
    if (!nothing_installed(installed_catalog_store())) return installed_catalog_store();
  }
  // A process that has not touched the bot settings yet (a command-line run)
  // must still see a store that is in force; the store installs itself
  // whenever the seam is empty.
  bot_settings::install_store();
  std::lock_guard lock(catalog_store_mutex());
  return installed_catalog_store();
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool _store_serves(const Principal* principal) {
  return principal != nullptr && principal->channel == "telegram" && is_decimal(principal->actor_id());
}

CatalogStore install_catalog_store(const CatalogStore& store) {
  std::lock_guard lock(catalog_store_mutex());
  return std::exchange(installed_catalog_store(), store);
}

bool install_catalog_store_if_absent(const CatalogStore& store) {
  std::lock_guard lock(catalog_store_mutex());
  if (!nothing_installed(installed_catalog_store())) return false;
  installed_catalog_store() = store;
  return true;
}

CatalogStore installed_catalog() {
  std::lock_guard lock(catalog_store_mutex());
  return installed_catalog_store();
}

std::string _store_profile(std::optional<std::string_view> profile) {
  if (!profile || profile->empty()) return std::string(config::DEFAULT_PROFILE);
  return std::string(*profile);
}

bool catalog_store_active(std::optional<std::string_view> profile) {
  CatalogStore store = current_catalog_store();
  if (store.active == nullptr) return false;
  return store.active(_store_profile(profile)) != StoreActivity::inactive;
}

std::optional<nlohmann::json> _catalog_value(const Principal* principal, std::string_view key,
                                             std::optional<std::string_view> profile) {
  // A person's read takes that person's own layers part; the profile
  // argument is then not looked at.
  if (principal != nullptr) return _store_read(principal, key);
  CatalogStore store = current_catalog_store();
  if (store.active == nullptr || store.value == nullptr) return std::nullopt;
  std::string chosen = _store_profile(profile);
  if (store.active(chosen) == StoreActivity::inactive) return std::nullopt;
  return store.value(chosen, key, "0");
}

bool _write_catalog(std::string_view key, const nlohmann::json& value, std::optional<std::string_view> profile) {
  CatalogStore store = current_catalog_store();
  if (store.write == nullptr) return false;
  return store.write(_store_profile(profile), key, value);
}

void _refuse_unverified_legacy_write() {
  std::error_code ec;
  if (!fs::exists(config::state_paths().LOCK_FILE, ec)) return;
  if (!bot_settings::_daemon_running()) return;
  auto observation = bot_settings::read_observation();
  if (observation && bot_settings::_recorded_by_lock_holder(*observation)) return;
  throw bot_settings::SettingsError("unsupported", std::string(bot_settings::UNSUPPORTED_BRIDGE_MESSAGE));
}

// --- Setting files -------------------------------------------------------------------

namespace {

std::string basename_for(std::string_view harness, std::string_view suffix) {
  // The claude harness keeps the unprefixed names of the oldest layout.
  if (harness == "claude") return std::string(suffix);
  return std::string(harness) + "-" + std::string(suffix);
}

}  // namespace

fs::path _harness_file(const Principal* principal) { return _principal_dir(principal) / "harness"; }

fs::path _effort_file(std::optional<std::string_view> harness, const Principal* principal) {
  return _principal_dir(principal) / basename_for(_normalize_harness(harness), "effort");
}

fs::path _model_file(std::optional<std::string_view> harness, const Principal* principal) {
  return _principal_dir(principal) / basename_for(_normalize_harness(harness), "model");
}

fs::path _provider_file(std::optional<std::string_view> harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (h != "opencode" && h != "orv") throw ValueError("harness '" + h + "' has no provider file");
  return _principal_dir(principal) / (h + "-provider");
}

fs::path _stream_file(const Principal* principal) { return _principal_dir(principal) / "stream"; }

fs::path _timeout_file(std::string_view name, const Principal* principal) {
  return _principal_dir(principal) / std::string(name);
}

fs::path _ack_file(const Principal* principal) { return _principal_dir(principal) / "ack"; }

}  // namespace vardeko::state
