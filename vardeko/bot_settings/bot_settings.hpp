#pragma once
// The bot settings store: the catalog and shared records, the settings file
// with its lock and turn snapshots, the daemon's installation observation as
// other processes read it, the write gate built on it, and the assistant-name
// pin that a daemon started with VARDEKO_ASSISTANT_NAME imposes on every
// process.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/bot_settings/values.hpp"
#include "vardeko/bot_settings/legacy.hpp"
#include "vardeko/bot_settings/activation.hpp"
#include "vardeko/bot_settings/outside.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/bot_settings/mutate.hpp"
#include "vardeko/bot_settings/read.hpp"
#include "vardeko/bot_settings/operations.hpp"

namespace vardeko::bot_settings {

// A running daemon that did not record the configuration a change is checked against.
inline constexpr std::string_view UNSUPPORTED_BRIDGE_MESSAGE =
    "Update or restart the bridge before changing bot settings.";
inline constexpr std::string_view OBSERVATION_FILE_NAME = "installation-observation.json";
// No daemon runs and none ever recorded the configuration a change is checked against.
inline constexpr std::string_view NOT_RECORDED_MESSAGE =
    "Bot settings are not ready until the bridge has recorded its configuration.";

// --- The installation observation and the daemon test ---------------------------

// installation-observation.json in the state folder.
std::filesystem::path _observation_path();

// Records what this process runs with, as the daemon does once per start
// while it holds the single-instance lock: the contract, its own process id,
// the time, its assistant-name pin, where its turn limit came from and the
// installation defaults of 21 settings. Replaces any earlier observation
// whole and returns what was written. Errors of making the state folder or
// writing the file reach the caller. Also makes the store reachable from the
// conversation state module.
nlohmann::ordered_json record_installation_observation();

// The recorded observation, or none when the file is missing, unreadable, not
// JSON, not an object, of another contract, or its "defaults" is not an object.
std::optional<nlohmann::ordered_json> read_observation();

// Whether a daemon holds daemon.lock. Opens the lock file through a handle of
// its own (creating an empty one when missing), asks for the exclusive lock
// without waiting and lets go of it at once: a daemon that starts at the same
// moment is never made to wait, and nothing is written to the file. False
// when the file cannot be opened.
bool _daemon_running();

// The process id the daemon wrote into daemon.lock; none when the file is
// missing, unreadable, not UTF-8 or not holding a whole number.
std::optional<long long> _lock_pid();

// Whether the observation was recorded by the process that daemon.lock names:
// its "pid" (none when absent or null) equals _lock_pid() (none equals none).
// A pid written as text never matches; a number matches by its value.
bool _recorded_by_lock_holder(const nlohmann::ordered_json& observation);

// The write gate: bot settings may change while the running daemon recorded
// the observation (its "pid" is the lock file's), or, with no daemon
// running, while any observation exists. Otherwise SettingsError
// "unsupported" (a daemon runs) or "not_ready" (none does).
void _writes_allowed();

// Whether the profile's settings service is ready: an observation exists and
// the profile is a set-up bot. A SettingsError of the bot check means false;
// other errors reach the caller.
bool service_ready(std::string_view profile);

// Whether an observation exists and only the profile's verified bot id is
// missing (the bot check refuses with a SettingsError).
bool _observation_without_bot_id(std::string_view profile);

// --- The assistant-name pin ---------------------------------------------------

// This process's own pin: VARDEKO_ASSISTANT_NAME cleaned, or the empty text
// when the variable is unset or blank.
std::string _assistant_name_pin_now();

// The pin an observation recorded, cleaned; empty when there is no
// observation or its "assistant_name_pin" is missing, not text or blank.
std::string _stored_assistant_name_pin(const std::optional<nlohmann::ordered_json>& observation);

// The pin of the daemon running now: none when daemon.lock does not exist
// (tested first, so this never creates it), no daemon holds it, there is no
// observation or it was recorded by another process, or it records no pin.
std::optional<std::string> _live_daemon_assistant_name_pin();

// The pin in force: this process's own, else the running daemon's. Never empty.
std::optional<std::string> assistant_name_pin();

// Throws SettingsError("invalid_request", ASSISTANT_NAME_PIN_MESSAGE) while a
// pin is in force. Writes nothing.
void refuse_pinned_assistant_name();

}  // namespace vardeko::bot_settings
