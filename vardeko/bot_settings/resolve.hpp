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
// personal layer). The first match wins; a stored null, false or zero wins
// like any value. A bot control comes from the "bot" layer, then the older
// installation files, then its built-in value. A preference comes from
// "required", the user's own layer, "defaults", the older installation files
// (turn timeouts, harness, then the rest), the recorded installation
// defaults (unless the key is one the observation must not set) and last the
// product default (null when there is none). `profile` only chooses the
// bot's own context-warning file among the older files. Never throws for a
// missing or damaged file.
Resolved _resolve(const nlohmann::ordered_json* record, std::optional<std::string_view> user_id, std::string_view key,
                  std::optional<std::string_view> profile = std::nullopt);

// The value in force of `key` for the user of the profile's bot, or none
// while the bot has no settings record. SettingsError when the record cannot
// be read (store_invalid), the profile names no verified bot (not_ready) or
// the record was made for another bot (target_changed). A numeric user id
// finds the same personal layer as its decimal text.
std::optional<Resolved> effective(std::string_view profile, std::string_view user_id, std::string_view key);
std::optional<Resolved> effective(std::string_view profile, long long user_id, std::string_view key);

// Where the turn limit in force for the user comes from: "owner", "host",
// "default", "environment" or "legacy_unknown". Reads the profile's record;
// SettingsError target_changed when it belongs to another bot.
std::string max_timeout_origin(std::string_view profile, std::string_view user_id);
std::string max_timeout_origin(std::string_view profile, long long user_id);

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

// Whether the user may see the bot's start node `value`: the owner always,
// anybody when the value is not text or empty, anybody else when the access
// rules let them work in that node.
bool _start_node_visible(std::string_view profile, std::string_view user_id, std::string_view role,
                         const nlohmann::ordered_json& value);

// The ids of the record's personal layers and of the bot's grant holders, as
// text in ascending code-point order. SettingsError not_ready when the bot's
// users cannot be read.
std::vector<std::string> _affected_user_ids(std::string_view profile, const nlohmann::ordered_json& record);

// The users whose resolved settings a change of the bot can affect: the
// record's personal layers and the bot's people, as text in ascending order,
// then `user_id` when given and not listed yet.
std::vector<std::string> _people_to_check(std::string_view profile, const nlohmann::ordered_json& record,
                                          std::optional<std::string_view> user_id);

// The user's resolved idle and maximum turn timeouts under `record`.
using TimeoutPair = std::pair<nlohmann::ordered_json, nlohmann::ordered_json>;
TimeoutPair _timeout_pair(const nlohmann::ordered_json& record, std::string_view user_id);

// The catalog model whose effort menu applies to the user's model of the
// harness (the model the harness runs unconfigured for none or "auto"), or
// none when the catalog does not know the user's model.
std::optional<std::string> _menu_model(const nlohmann::ordered_json& record, std::string_view user_id,
                                       std::string_view harness);

// Whether an effort the owner fixed for the harness (required or bot
// default) is off the menu of the model the user would run.
bool _effort_conflicts(const nlohmann::ordered_json& record, std::string_view user_id, std::string_view harness);

// Refuses (incompatible_settings) a record under which a listed user's idle
// timeout exceeds the turn limit (unless `prior` holds exactly that pair for
// the user: the change did not make the conflict), or under which an effort
// the owner fixed for grok, then codex, is not offered by the model some
// users would run.
void _check_combinations(const nlohmann::ordered_json& record, const std::vector<std::string>& user_ids,
                         const std::map<std::string, TimeoutPair>* prior = nullptr);

}  // namespace vardeko::bot_settings
