#pragma once
// Readers of the one-value setting files that older versions kept per person
// (below the profile's folder) and, in the single-bot layout, in the state
// folder for the owner. They turn each file into a catalog setting; a file
// that cannot be read as one is reported, never raised. Nothing here writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::bot_settings {

// The file's text, strict UTF-8, trimmed of white space; none when the file is
// missing, cannot be read, is not UTF-8 or holds only white space.
std::optional<std::string> _read_text(const std::filesystem::path& path);

// The trimmed text and whether the file counts as present: a missing or blank
// file is absent (none, false); one that exists but cannot be read or decoded
// is present without text (none, true).
std::pair<std::optional<std::string>, bool> _read_choice(const std::filesystem::path& path);

// The stream mode stored in the file `name` of `directory`, read in the older
// vocabulary unless the folder's "stream-vocab" marker holds "2"; none when
// the file is absent or names no mode.
std::optional<std::string> _stream_pure(const std::filesystem::path& directory, std::string_view name = "stream");

// The catalog value of `raw` for `key` as a person's own choice; none when
// the value check refuses it. Other errors reach the caller.
std::optional<nlohmann::ordered_json> _legacy_catalog_value(std::string_view key, std::string_view raw);

// What a reader found: the accepted choices (setting key -> value, in reading
// order) and one issue {"key", "issue": "malformed"} per file that is present
// but cannot be read as its setting, in reading order.
using LegacyFindings = std::pair<nlohmann::ordered_json, nlohmann::ordered_json>;

// The older files of one person's folder of a bot profile (`user_id` is the
// folder's name). A missing folder, or a path that is no folder, finds nothing.
LegacyFindings _legacy_user(std::string_view profile, std::string_view user_id);

// The owner's older files in the state folder itself. What is read does not
// depend on `owner_id`; the caller files the findings under it.
LegacyFindings _legacy_root_owner(std::string_view owner_id);

// --- Installation-wide values of the older layout -------------------------------
// Asked when a bot's settings record does not set a key. They only read: no
// file is created, changed or moved, and every call reads its files afresh.
// A missing, unreadable, undecodable or malformed file gives no answer.

// What the older installation files give for `key`, with its source
// ("installation"; a relock control without its file gives the configured
// relock default as "product"), or none. Only the file-backed keys other than
// the timeouts and the harness are answered. `profile` (none or empty: no
// profile) only chooses the bot's own context-warning file.
std::optional<std::pair<nlohmann::ordered_json, std::string>> _legacy_fallback(std::optional<std::string_view> profile,
                                                                               std::string_view key);

// The installation's idle or maximum turn timeout in whole seconds, from its
// file, when it is a duration within that timeout's range; none otherwise.
std::optional<long long> _install_wide_timeout(std::string_view key);

// The installation's harness (lower-cased) for the key "harness"; none for
// other keys or a file that names no harness.
std::optional<std::string> _install_wide_harness(std::string_view key);

// True for a file holding "on", false for "off" (any letter case); none for
// any other word or a file that gives no text.
std::optional<bool> _file_on_off(const std::filesystem::path& path);

// The JSON true or false under `field` of the state folder's voice.json.
std::optional<bool> _voice_flag(std::string_view field);

// The cleaned assistant name of the state folder's assistant-name file, or
// none when it is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> _legacy_assistant_name();

}  // namespace vardeko::bot_settings
