#pragma once
// The vocabulary of the bot settings: the closed catalog of setting keys with
// their product defaults, the scopes and sources of a value, the names of the
// one-value setting files older versions kept, the constants of the settings
// contract, the per-thread context values of a settings operation, and the
// records every caller shares: the coded SettingsError, the acting party and
// the contract's reply envelope. All of it is fixed once built.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::bot_settings {

// --- Contract and store constants ----------------------------------------------

inline constexpr std::string_view CONTRACT_ID = "bot-settings.v1";
inline constexpr int CONTRACT_VERSION = 1;
// schema_version of settings-v1.json; a file of another version is unreadable.
inline constexpr int SCHEMA_VERSION = 1;
inline constexpr long long PREVIEW_TTL_SECONDS = 300;
inline constexpr long long RECEIPT_TTL_SECONDS = 86400;
// Largest request body, in bytes of UTF-8, the bot-settings command accepts.
inline constexpr std::size_t MAX_BODY_BYTES = 65536;
inline constexpr std::string_view ASSISTANT_NAME_PIN_MESSAGE = "name is pinned by VARDEKO_ASSISTANT_NAME";
// Message of the "store_invalid" refusal of a settings file that cannot be read.
inline constexpr std::string_view STORE_INVALID = "Bot settings cannot be read. They were left unchanged.";

// --- The catalog ------------------------------------------------------------------

// The personal preferences with their product defaults, in catalog order
// (26 keys, "harness" first, "handoff" last).
const nlohmann::ordered_json& PRODUCT_DEFAULTS();
// The keys of PRODUCT_DEFAULTS in their order.
const std::vector<std::string>& preference_keys();
// The 8 bot controls, in catalog order.
const std::vector<std::string>& bot_keys();
// The catalog key a token names: the first key, preferences before bot
// controls, whose full Unicode case folding equals the token's. No trimming,
// abbreviation or alias; none when nothing matches.
std::optional<std::string> catalog_key(std::string_view token);
// Whether the key holds a boolean (exact match of the key).
bool _bool_key(std::string_view key);

// Keys whose installation default is never taken from the installation
// observation: they fall through to the product default.
const std::set<std::string, std::less<>>& OBSERVATION_IGNORED();
// The record field each bot-wide scope writes ("default" -> "defaults",
// "required" -> "required", "bot" -> "bot"); the personal layer is found by
// user id and has no entry.
const std::map<std::string, std::string, std::less<>>& LAYER_BUCKET();
// The text shown to people for the source of a value; "bot" has none.
const std::map<std::string, std::string, std::less<>>& SOURCE_LABELS();

// --- Names of the one-value files older versions kept ---------------------------

// Harness -> effort file ("claude" -> "effort", "codex" -> "codex-effort", ...).
const std::map<std::string, std::string, std::less<>>& HARNESS_EFFORT_FILE();
// Harness -> model file ("claude" -> "model", "codex" -> "codex-model", ...).
const std::map<std::string, std::string, std::less<>>& HARNESS_MODEL_FILE();
// Harness -> provider file ("opencode" and "orv" only).
const std::map<std::string, std::string, std::less<>>& PROVIDER_FILE();
// Relock bot control -> its file in the profile folder.
const std::map<std::string, std::string, std::less<>>& RELOCK_FILE();
// Stream mode words of the first vocabulary -> today's words.
const std::map<std::string, std::string, std::less<>>& STREAM_V1();

// Files the source fingerprint reads: in the profile's folder (fixed order),
// in each user's folder and in the state folder of the single-bot layout
// (both derived from the maps above, in ascending order).
const std::vector<std::string>& FINGERPRINT_PROFILE_FILES();
const std::vector<std::string>& FINGERPRINT_USER_FILES();
const std::vector<std::string>& FINGERPRINT_ROOT_FILES();

// --- SettingsError ------------------------------------------------------------------

// A refusal of the bot settings: a stable machine code, the complete sentence
// shown to the person (also the error's text) and machine-readable details
// (always an object; empty when none are given). `cause` keeps the failure
// the refusal grew out of, when there was one. Copies share the details, so
// copying the error never fails.
class SettingsError : public std::runtime_error {
 public:
  SettingsError(std::string code, const std::string& message);
  // `fields` that are null or not an object count as no details.
  SettingsError(std::string code, const std::string& message, const nlohmann::ordered_json& fields,
                std::exception_ptr cause = nullptr);

  const std::string& code() const noexcept;
  std::string message() const { return what(); }
  const nlohmann::ordered_json& fields() const noexcept;
  std::exception_ptr cause() const noexcept;

 private:
  struct Details;
  std::shared_ptr<const Details> details_;
};

// --- Actor -------------------------------------------------------------------------

// Who makes a change: "local-admin" (the installation's own user, on the
// command line or through the bridge's own writes, no user id),
// "telegram-owner" or "telegram-member" (a chat user, with its id). Compared
// by value; usable as a map key.
struct Actor {
  std::string kind{};
  std::optional<std::string> user_id{};

  // Whether this kind of actor may write the scope: members and owners their
  // personal layer, local admins and owners the bot-wide scopes. Nothing
  // else; the user id is not looked at.
  bool allows(std::string_view scope) const;

  friend auto operator<=>(const Actor&, const Actor&) = default;
  friend bool operator==(const Actor&, const Actor&) = default;
};

// --- The reply envelope ---------------------------------------------------------

// One reply of the settings contract, in this key order: contract_version,
// ok, code, message, data (null unless `ok`), and fields only when `fields`
// is a non-empty object.
nlohmann::ordered_json envelope(bool ok, std::string_view code = "ok", std::string_view message = "");
nlohmann::ordered_json envelope(bool ok, std::string_view code, std::string_view message,
                                const nlohmann::ordered_json& data);
nlohmann::ordered_json envelope(bool ok, std::string_view code, std::string_view message,
                                const nlohmann::ordered_json& data, const nlohmann::ordered_json& fields);

// --- Per-thread context values of a settings operation --------------------------
// Each is none in every thread until a scoped guard of its owner sets it for
// the length of one operation and puts the earlier value back at its end; a
// new thread starts with none and never sees its creator's.

// The outside facts (owner, grants, nodes) of the running settings operation.
struct Outside;
const Outside*& _outside();

// The setting changes collected during the running operation: pairs of a user
// id and the keys whose resolved value changed for that user.
using ExperienceChange = std::pair<std::string, std::vector<std::string>>;
std::vector<ExperienceChange>*& _experience_sink();

}  // namespace vardeko::bot_settings
