#pragma once
// Working out settings from a bot's settings record: the value in force of a
// key for a user with the layer it came from, who set the turn limit in
// force, the canonical forms of efforts, models and start nodes, and the
// combination checks a changed record must pass for every person it reaches.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::bot_settings {

// A value in force and the name of its source: "required", "personal",
// "default", "bot", "installation" or "product".
using Resolved = std::pair<nlohmann::ordered_json, std::string>;

// The value of `key` for the user under `record` (nullptr: the bot has no
// record, so its layers are skipped; an empty or absent user id skips the
// personal layer). The first match wins. A bot control comes from the "bot"
// layer, else its product fallback. A preference comes from "required", the
// user's own layer, "defaults", the recorded installation defaults (unless
// the key is one the observation must not set) and last the product default
// (null when there is none). A stored null, false or zero wins like any value.
Resolved _resolve(const nlohmann::ordered_json* record, std::optional<std::string_view> user_id, std::string_view key,
                  std::optional<std::string_view> profile = std::nullopt);

// Where the turn limit in force for the user comes from: "owner", "host",
// "default", "environment" or "legacy_unknown". Reads the profile's record;
// SettingsError target_changed when it belongs to another bot.
std::string max_timeout_origin(std::string_view profile, std::string_view user_id);

// "on" for true, "off" for false, else the value's text trimmed and lower-cased.
std::string _as_mode(const nlohmann::ordered_json& value);

// The part of a key before its first "." (the whole key without one).
std::string _setting_harness(std::string_view key);

// The stored form of an effort for the key's harness: "auto" or one of the
// harness's efforts; SettingsError invalid_value "Choose one of: ..., auto."
// otherwise.
std::string _canonical_effort(std::string_view key, const nlohmann::ordered_json& value);

// The stored form of a model for the key's harness: "auto" or a model the
// harness accepts, lower-cased; SettingsError invalid_value "Choose a model."
// otherwise (empty, over 200 characters, control characters, unknown).
std::string _catalog_model(std::string_view key, const nlohmann::ordered_json& value);

// The registered name of the local node that `value` names (exactly, else by
// case folding when only one local node matches). SettingsError invalid_value
// for a folder path, an empty or malformed name, a name of no local node, or
// nodes that cannot be read.
std::string _normalize_start_node(const nlohmann::ordered_json& value);

// Whether `text` looks like a folder path rather than a node name.
bool _is_node_path(std::string_view text);

// The users whose resolved settings a change of the bot can affect: the
// record's personal layers and the bot's people, as text in ascending order,
// then `user_id` when given and not listed yet.
std::vector<std::string> _people_to_check(std::string_view profile, const nlohmann::ordered_json& record,
                                          std::optional<std::string_view> user_id);

// The user's resolved idle and maximum turn timeouts under `record`.
using TimeoutPair = std::pair<nlohmann::ordered_json, nlohmann::ordered_json>;
TimeoutPair _timeout_pair(const nlohmann::ordered_json& record, std::string_view user_id);

// Refuses (incompatible_settings) a record under which a listed user's idle
// timeout exceeds the turn limit (unless `prior` holds exactly that pair for
// the user: the change did not make the conflict), or under which an effort
// the owner fixed for grok, then codex, is not offered by the model some
// users would run.
void _check_combinations(const nlohmann::ordered_json& record, const std::vector<std::string>& user_ids,
                         const std::map<std::string, TimeoutPair>* prior = nullptr);

}  // namespace vardeko::bot_settings
