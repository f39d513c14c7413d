#include "vardeko/state/turns_harness.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/providers.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/turns_bridge.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view HARNESS_KEY = "harness";

std::string json_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

bool has_provider(const std::string& harness) { return config::harness_has_provider(harness); }

std::string provider_key(const std::string& harness) { return harness + ".provider"; }

std::string no_provider_file(const std::string& harness) { return "harness '" + harness + "' has no provider file"; }

}  // namespace

std::optional<std::string> read_harness(const Principal* principal) {
  if (auto stored = _store_explicit(principal, HARNESS_KEY)) {
    if (stored->is_null()) return std::nullopt;
    return json_text(*stored);
  }
  auto text = _setting_text(_harness_file(principal));
  if (!text) return std::nullopt;
  std::string name = config::_lower(*text);
  if (!config::is_valid_harness(name)) return std::nullopt;
  return name;
}

std::string current_harness(const Principal* principal) {
  if (auto own = read_harness(principal); own && !own->empty()) return *own;
  // A person without an explicit choice gets the installation-wide file's.
  if (principal != nullptr) {
    if (auto installation = read_harness(nullptr); installation && !installation->empty()) return *installation;
  }
  return config::DEFAULT_HARNESS();
}

void write_harness(std::string_view harness, const Principal* principal) {
  if (_store_write(principal, HARNESS_KEY, std::string(harness))) return;
  _atomic_write(_harness_file(principal), harness);
}

std::optional<std::string> _default_provider(std::optional<std::string_view> harness) {
  std::string h = _normalize_harness(harness);
  if (h == "orv") return config::ORV_PROVIDER();
  if (h == "opencode") return config::OPENCODE_PROVIDER();
  return std::nullopt;
}

std::optional<std::string> read_provider(std::optional<std::string_view> harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (!has_provider(h)) return std::nullopt;
  if (auto stored = _store_read(principal, provider_key(h))) {
    if (stored->is_null()) return std::nullopt;
    std::string text = config::_trim(json_text(*stored));
    auto provider = config::normalize_provider(text);
    // A provider saved by a newer or differently configured installation
    // is kept as it is rather than silently dropped.
    if (!provider && !text.empty() && !config::is_provider_clear(text)) return text;
    return provider;
  }
  auto text = _setting_text(_provider_file(h, principal));
  if (!text) return std::nullopt;
  return config::normalize_provider(*text);
}

std::optional<std::string> current_provider(std::optional<std::string_view> harness, const Principal* principal) {
  if (auto chosen = read_provider(harness, principal); chosen && !chosen->empty()) return chosen;
  return _default_provider(harness);
}

void write_provider(std::string_view provider, std::optional<std::string_view> harness, const Principal* principal) {
  auto canonical = config::normalize_provider(provider);
  if (!canonical) throw ValueError("invalid provider '" + std::string(provider) + "'");
  std::string h = _normalize_harness(harness);
  if (!has_provider(h)) throw ValueError(no_provider_file(h));
  if (_store_write(principal, provider_key(h), *canonical)) return;
  _atomic_write(_provider_file(h, principal), *canonical);
}

void clear_provider(std::optional<std::string_view> harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (!has_provider(h)) return;
  if (principal != nullptr && _store_takes_changes(principal)) {
    std::string key = provider_key(h);
    if (auto resolved = _store_resolved(principal, key); resolved && resolved->second == "required") {
      throw bot_settings::SettingsError(
          "forbidden", "The owner requires `" + bot_settings::_display(nlohmann::ordered_json(resolved->first)) + "`.");
    }
    bot_settings::clear_personal(principal->profile, principal->actor_id(), key);
    return;
  }
  // Only a missing file counts as cleared: a provider file that cannot be
  // deleted would keep steering turns, so the failure reaches the caller
  // instead of a "cleared" that is not true.
  _remove_setting_file(_provider_file(h, principal));
}

}  // namespace vardeko::state
