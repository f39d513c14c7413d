#include "vardeko/state/turns_bridge.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vardeko/bot_settings/bot_settings.hpp"
#include "platform/files.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {

bool is_bot_key(std::string_view key) {
  const auto& keys = bot_settings::bot_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The change record the store's change operation takes, in its key order.
nlohmann::ordered_json one_change(std::string_view scope, std::string_view key, const nlohmann::json& value) {
  nlohmann::ordered_json change = nlohmann::ordered_json::object();
  change["scope"] = std::string(scope);
  change["key"] = std::string(key);
  change["op"] = "set";
  change["value"] = nlohmann::ordered_json(value);
  return nlohmann::ordered_json::array({change});
}

const bot_settings::Actor& local_admin() {
  static const bot_settings::Actor actor{"local-admin"};
  return actor;
}

bool store_open_for(std::string_view profile) {
  return bot_settings::active(profile) || bot_settings::service_ready(profile);
}

}  // namespace

std::optional<StoreResolved> _store_resolved(const Principal* principal, std::string_view key) {
  if (!_store_serves(principal)) return std::nullopt;
  // An empty profile names no bot whose store could answer.
  if (principal->profile.empty()) return std::nullopt;
  if (!bot_settings::active(principal->profile)) return std::nullopt;
  auto resolved = bot_settings::effective(principal->profile, principal->actor_id(), key);
  if (!resolved) return std::nullopt;
  return StoreResolved{nlohmann::json(resolved->first), resolved->second};
}

std::optional<nlohmann::json> _store_read(const Principal* principal, std::string_view key) {
  auto resolved = _store_resolved(principal, key);
  if (!resolved) return std::nullopt;
  return std::move(resolved->first);
}

std::optional<nlohmann::json> _store_explicit(const Principal* principal, std::string_view key) {
  auto resolved = _store_resolved(principal, key);
  if (!resolved) return std::nullopt;
  const auto& sources = _EXPLICIT_SOURCES;
  if (std::find(sources.begin(), sources.end(), resolved->second) == sources.end()) return nlohmann::json(nullptr);
  return std::move(resolved->first);
}

bool _store_takes_changes(const Principal* principal) {
  if (!_store_serves(principal) || principal->profile.empty()) return false;
  return store_open_for(principal->profile);
}

bool _store_write(const Principal* principal, std::string_view key, const nlohmann::json& value) {
  // Changes without a person go through the profile-level _write_catalog.
  if (!_store_takes_changes(principal)) return false;
  if (is_bot_key(key)) {
    // Trusts the caller to have checked that the asker may change the bot.
    bot_settings::_mutate(principal->profile, local_admin(), one_change("bot", key, value));
    return true;
  }
  bot_settings::assign_personal(principal->profile, principal->actor_id(), key, nlohmann::ordered_json(value));
  return true;
}

bool _write_catalog(std::string_view key, const nlohmann::json& value, const Principal* principal,
                    std::optional<std::string_view> profile) {
  if (principal != nullptr) return _store_write(principal, key, value);
  return _write_catalog(key, value, profile);
}

std::string _value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<std::string> _on_off_value(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  if (!value.is_string()) return std::nullopt;
  std::string text = config::_lower(config::_trim(value.get<std::string>()));
  if (text == "on" || text == "off") return text;
  return std::nullopt;
}

std::pair<bool, bool> voice_flags(bool file_echo, bool file_keep, const Principal* principal,
                                  std::optional<std::string_view> profile) {
  bool echo = file_echo;
  if (principal != nullptr && _store_serves(principal)) {
    if (auto stored = _store_read(principal, "voice.echo")) echo = stored->is_boolean() && stored->get<bool>();
  }
  std::optional<std::string_view> keep_profile;
  if (profile && !profile->empty()) {
    keep_profile = profile;
  } else if (principal != nullptr && !principal->profile.empty()) {
    keep_profile = principal->profile;
  }
  bool keep = file_keep;
  if (auto stored = _catalog_value(nullptr, "voice.keep", _store_profile(keep_profile))) {
    keep = stored->is_boolean() && stored->get<bool>();
  }
  return {echo, keep};
}

std::optional<std::string> _setting_text(const std::filesystem::path& path) {
  auto text = platform::files::read_text_or_none(path);
  if (!text) return std::nullopt;
  return config::_trim(*text);
}

void _remove_setting_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return;
  throw OSError("cannot remove " + path.string() + ": " + ec.message(), ec.value());
}

}  // namespace vardeko::state
