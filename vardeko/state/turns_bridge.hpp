#pragma once
// How every turn-setting accessor reaches the bot settings store: whether the
// store answers for a person, the value in force with its layer, and one
// change of the store per write. When the store does not answer, the accessor
// keeps to its own small file; the bridge itself never touches those files.
//
// "Not served" is std::nullopt throughout; a JSON null inside the optional is
// a different answer: the store serves the person but holds no value.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/state/core.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::state {

// The layers whose value somebody chose for this bot or this person.
inline constexpr std::array<std::string_view, 3> _EXPLICIT_SOURCES{"default", "personal", "required"};

// A value in force and the name of the layer it came from.
using StoreResolved = std::pair<nlohmann::json, std::string>;

// The value in force of `key` for the principal and its layer; none (not
// served) when the store does not serve the principal, the principal's
// profile has no settings store, or the store holds no record. The store's
// SettingsError (target_changed, store_invalid) reaches the caller.
std::optional<StoreResolved> _store_resolved(const Principal* principal, std::string_view key);

// The value part of _store_resolved; none when not served.
std::optional<nlohmann::json> _store_read(const Principal* principal, std::string_view key);

// The value in force when it comes from an explicit layer, JSON null when it
// comes from another layer, none when not served.
std::optional<nlohmann::json> _store_explicit(const Principal* principal, std::string_view key);

// Whether the store takes changes for the principal: it serves the person and
// the profile's store is in force or its settings service is ready.
bool _store_takes_changes(const Principal* principal);

// Offers one change of the person's setting to the store. A bot control
// becomes a change of the bot layer by the local administrator: callers
// (the command line acting as that administrator, the chat settings command
// for the bot's owner) have checked who asks. Any other key becomes the
// person's own choice, which the store's change operation checks. False,
// with nothing changed, when the store does not take changes for the
// principal (no principal, not served, no store and the service not ready).
// The store's refusals reach the caller as SettingsError.
bool _store_write(const Principal* principal, std::string_view key, const nlohmann::json& value);

// The per-profile write with a principal: the person's change (_store_write).
// Without a principal it is the profile-level _write_catalog of state_store.
bool _write_catalog(std::string_view key, const nlohmann::json& value, const Principal* principal,
                    std::optional<std::string_view> profile = std::nullopt);

// "on" for true and for a text reading "on" (any case, blanks around),
// "off" likewise; none for anything else (other texts, numbers, null).
std::optional<std::string> _on_off_value(const nlohmann::json& value);

// The text a stored value stands for: a text as it is, anything else in its
// JSON spelling.
std::string _value_text(const nlohmann::json& value);

// The voice echo (a person's setting) and keep-audio (a bot-wide setting)
// flags in force, starting from the voice settings file's own values. The
// keep-audio flag's profile is `profile`, else the principal's, else the
// default profile (empty counts as absent).
std::pair<bool, bool> voice_flags(bool file_echo, bool file_keep, const Principal* principal = nullptr,
                                  std::optional<std::string_view> profile = std::nullopt);

// --- Shared by the accessors' own files ------------------------------------------

// A setting file's trimmed text; none when it is missing, unreadable or not
// UTF-8, which all mean that nothing is saved. Never raises.
std::optional<std::string> _setting_text(const std::filesystem::path& path);

// Deletes a setting file. A file that does not exist is no error; any other
// failure raises OSError, so a choice that is still on disk is never
// reported as removed.
void _remove_setting_file(const std::filesystem::path& path);

}  // namespace vardeko::state
