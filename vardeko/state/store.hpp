#pragma once
// The per-user turn settings as the conversation state reaches them: the bot
// settings store (when it is in force for a profile) and the small per-user
// setting files of each principal's folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

// --- The bot settings store, as this module reaches it -------------------------
// The bot settings store is built on top of this module, so it makes itself
// reachable by installing these entry points when it starts. With none
// installed, no profile has a store in force and every setting lives in its
// own file.

enum class StoreActivity {
  inactive,    // no store for the profile: the files hold its settings
  active,      // the store holds the profile's settings
  unreadable,  // the store reported an error of its own settings
};

struct CatalogStore {
  // Whether the store is in force for `profile`.
  StoreActivity (*active)(std::string_view profile) = nullptr;
  // The value of `key` in force for `profile` and the user (`user_id` "0"
  // stands for the bot as a whole), or none when the store does not serve it.
  // JSON null stands for a value of nothing. The store's own errors are
  // thrown to the caller.
  std::optional<nlohmann::json> (*value)(std::string_view profile, std::string_view key,
                                         std::string_view user_id) = nullptr;
  // Sets `key` of `profile` on behalf of the local administrator; false when
  // the store does not take the change (not in force and not ready).
  bool (*write)(std::string_view profile, std::string_view key, const nlohmann::json& value) = nullptr;
};

// Installs `store` (a default CatalogStore removes it) and returns the one
// installed before.
CatalogStore install_catalog_store(const CatalogStore& store);

// Installs `store` only while no store is installed; whether it did.
bool install_catalog_store_if_absent(const CatalogStore& store);

// The store installed now, left in place.
CatalogStore installed_catalog();

// Whether the bot settings store is in force for the bot profile (none or
// empty: the default profile). A store that cannot read its own settings
// counts as in force, so callers do not fall back on their older files.
bool catalog_store_active(std::optional<std::string_view> profile = std::nullopt);

// Whether the store can serve the principal at all: a Telegram user, whose id
// is ASCII decimal digits.
bool _store_serves(const Principal* principal);

// The effective value of a setting from the store, or none (the store does
// not serve the request or holds nothing for the key). Without a principal:
// the profile's value for user 0 of "telegram". With one: the person's value
// in force (_store_read), only for a "telegram" principal with a decimal user
// id; `profile` is then not looked at.
std::optional<nlohmann::json> _catalog_value(const Principal* principal, std::string_view key,
                                             std::optional<std::string_view> profile = std::nullopt);

// The profile chosen by a call: `profile` when non-empty, else the default.
std::string _store_profile(std::optional<std::string_view> profile);

// Offers `value` for `key` of the profile (none or empty: the default) to the
// bot settings store, as the local administrator's change. False, with
// nothing changed, when no store is installed or the store does not take it
// (not in force for the profile and its settings service not ready); then
// the caller keeps the setting in its own file. The store's refusals
// (SettingsError) reach the caller.
bool _write_catalog(std::string_view key, const nlohmann::json& value,
                    std::optional<std::string_view> profile = std::nullopt);

// Called before a setting is written to an older file that only a daemon
// started afterwards would read correctly: throws bot_settings::SettingsError
// ("unsupported") while a daemon holds daemon.lock and its recorded
// installation observation is missing or was written by another process.
// Returns when daemon.lock does not exist (it is not created) or no daemon
// runs. Writes nothing.
void _refuse_unverified_legacy_write();

// --- The per-user setting files ------------------------------------------------

std::filesystem::path _harness_file(const Principal* principal);
std::filesystem::path _effort_file(std::optional<std::string_view> harness, const Principal* principal);
std::filesystem::path _model_file(std::optional<std::string_view> harness, const Principal* principal);
// Throws ValueError "harness '<h>' has no provider file" for harnesses without one.
std::filesystem::path _provider_file(std::optional<std::string_view> harness, const Principal* principal);
std::filesystem::path _stream_file(const Principal* principal);
std::filesystem::path _timeout_file(std::string_view name, const Principal* principal);
std::filesystem::path _ack_file(const Principal* principal);

// The harness the principal's turns use: its explicit choice (store or
// file), else the installation's file, else DEFAULT_HARNESS. Never empty.
// Defined with the other harness accessors.
std::string current_harness(const Principal* principal = nullptr);

}  // namespace vardeko::state
