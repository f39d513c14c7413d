#pragma once
// Bot profiles: one record per Telegram bot that the bridge serves, kept in
// profiles.json in the state folder. Entries are read leniently (a value of the
// wrong form falls back to its default, keys the record does not know are kept
// and written back), except the fields that bind a profile to a credential in
// the outside vault, which are checked strictly. The registry file is checked
// whole on every read and replaced atomically, inside the access registry's
// transaction, on every change.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/errors.hpp"

namespace vardeko::profiles {

// The validation error of bot profiles and of their registry: one sentence
// meant for the user, shown unchanged. Where it stands for a lower failure,
// that failure is nested inside it (std::throw_with_nested).
class ProfileError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::string_view INVALID_SLUG_MESSAGE =
    "profile slug must be lowercase letters/digits/hyphens, starting with a letter.";
inline constexpr std::string_view INVALID_CREDENTIAL_MESSAGE = "Invalid owned bot credential reference.";
inline constexpr std::string_view UNREADABLE_REGISTRY_MESSAGE = "Profile registry cannot be read safely.";
inline constexpr std::string_view DUPLICATE_KEY_MESSAGE = "Duplicate profile metadata key.";
inline constexpr std::string_view UNSUPPORTED_VERSION_MESSAGE = "Unsupported profile registry version.";
inline constexpr std::string_view UNSUPPORTED_SCHEMA_MESSAGE = "Unsupported profile registry schema.";
inline constexpr std::string_view INVALID_REGISTRY_MESSAGE = "Invalid profile registry.";
inline constexpr std::string_view INVALID_METADATA_MESSAGE = "Invalid profile metadata.";
inline constexpr std::string_view INVALID_PROFILE_SLUG_MESSAGE = "Invalid profile slug.";
inline constexpr std::string_view BAD_BOT_ID_MESSAGE = "Telegram bot id must be a positive integer.";
inline constexpr std::string_view MANAGED_IDENTITY_MESSAGE = "Managed bot identity requires the credential lifecycle.";
inline constexpr std::string_view MONITORING_MESSAGE = "Monitoring needs an enabled, verified bot profile.";
inline constexpr std::string_view DEFAULT_NOT_REMOVABLE_MESSAGE = "the default profile cannot be removed.";
inline constexpr std::string_view MANAGED_REMOVAL_MESSAGE =
    "Managed profiles must be removed through the credential lifecycle.";

inline constexpr std::string_view DEFAULT_ACTIVATION_STATE = "migration_required";

// "no profile '<slug>'."
std::string _no_profile_message(std::string_view slug);

// A JSON value that never changes once made; copies share it, so records that
// hold one stay cheap to copy and safe to share between threads.
class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(const nlohmann::ordered_json& value);  // NOLINT: implicit on purpose
  JsonValue(nlohmann::ordered_json&& value);       // NOLINT
  const nlohmann::ordered_json& get() const { return *value_; }
  const nlohmann::ordered_json& operator*() const { return *value_; }
  const nlohmann::ordered_json* operator->() const { return value_.get(); }
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::shared_ptr<const nlohmann::ordered_json> value_;
};

// One bot profile. A record is a value: a change makes a changed copy.
// `slug`, `label` and `token_account` are always given by the maker.
struct Profile {
  std::string slug{};
  std::string label{};
  std::string token_account{};
  std::optional<long long> bot_id{};          // > 0 when present
  std::optional<std::string> username{};
  bool enabled = true;
  std::optional<bool> request_router{};       // only true switches the router on
  std::optional<std::string> generation{};    // 32 lower-case hex digits
  std::optional<std::string> api_base{};      // none: the cloud Bot API
  std::optional<std::string> credential_id{};
  std::optional<JsonValue> credential{};      // the vault reference in use
  std::vector<JsonValue> owned_revisions{};   // `credential` is one of them
  std::optional<std::string> credential_context{};
  std::optional<std::string> credential_operation{};
  std::optional<std::string> activation_state{std::string(DEFAULT_ACTIVATION_STATE)};
  std::optional<JsonValue> extra{};           // stored keys the record does not know (an object)

  // The record's entry in profiles.json (its slug is the entry's key, not a
  // part of it). Never fails.
  nlohmann::ordered_json as_dict() const;

  friend bool operator==(const Profile& a, const Profile& b) = default;
};

// Managed: bound to a vault credential; only the credential lifecycle changes
// its bot or removes it.
bool is_managed(const Profile& profile);

// --- The record -------------------------------------------------------------------

// Raises ProfileError INVALID_SLUG_MESSAGE unless the whole slug is a
// lower-case letter followed by at most 31 lower-case letters, digits or
// hyphens.
void validate_slug(std::string_view slug);

// The secret-store account name of the slug's bot token; the slug is checked
// first.
std::string token_account(std::string_view slug);

// The default profile: "default", labelled "Default", enabled, nothing else set.
Profile _default_profile();

// The record of one stored entry under `slug`; none when the slug breaks the
// slug rule. Raises ProfileError INVALID_CREDENTIAL_MESSAGE (the vault's
// refusal nested) when the credential fields do not hold together. Every other
// bad value silently takes its default.
std::optional<Profile> _coerce_profile(std::string_view slug, const nlohmann::ordered_json& raw);

// The API base as a record holds it: none for no base, a blank one or the
// cloud; the canonical loopback base; else the stored text, trimmed.
std::optional<std::string> _coerce_api_base(const nlohmann::ordered_json& value);

// --- The registry file ----------------------------------------------------------

// Slug -> profile, in the file's order (or the order a caller built).
using Registry = std::vector<std::pair<std::string, Profile>>;

// profiles.json in the state folder.
std::filesystem::path _profiles_file();

// Parses and checks the whole file; a missing file gives the default profile
// alone. Every failure is a ProfileError (the file, the envelope, an entry,
// a shared bot id).
Registry read_registry();

// Replaces profiles.json with `profiles` (sorted by slug, layout 2) inside
// the access transaction. Checks only that no two profiles share a bot id.
void write_registry(const Registry& profiles);

// Profiles by slug, ascending.
std::vector<Profile> list_profiles();
// The profile under `slug` (checked first); ProfileError "no profile '<slug>'.".
Profile get_profile(std::string_view slug);
// The enabled profiles, by slug.
std::vector<Profile> enabled_profiles();
// How many profiles the registry holds (a missing file counts 1).
std::size_t profile_count();
// Fails when two profiles of the registry share a bot id.
void assert_unique_bot_ids();

// The bot-id rule over `profiles` (read from the file when none).
void _validate_unique_bot_ids(const Registry* profiles = nullptr);
void _validate_unique_bot_ids(const Registry& profiles);

// Builds one JSON object of the file from its members in file order;
// ProfileError DUPLICATE_KEY_MESSAGE for a key given twice.
nlohmann::ordered_json _unique_object(std::vector<std::pair<std::string, nlohmann::ordered_json>>&& pairs);

// The registry file's text for `profiles` (sorted keys at every depth, two
// spaces of indentation, ASCII only, no final line break).
std::string _registry_text(const Registry& profiles);

// A fresh generation: 32 lower-case hexadecimal digits from 16 secure random
// bytes.
std::string _new_generation();

// Tests: every write_registry fails with an OSError of `error_number` after
// its temporary file is written, until the object ends.
class ScopedRegistryWriteFault {
 public:
  explicit ScopedRegistryWriteFault(int error_number = 28 /* ENOSPC */);
  ~ScopedRegistryWriteFault();
  ScopedRegistryWriteFault(const ScopedRegistryWriteFault&) = delete;
  ScopedRegistryWriteFault& operator=(const ScopedRegistryWriteFault&) = delete;

 private:
  int previous_;
};

// --- Changes ------------------------------------------------------------------------

// Checks the slug and, when given, that the bot id is a positive integer that
// no other profile carries. Takes no lock.
void validate_bot_identity(std::string_view slug, std::optional<long long> bot_id);

struct UpsertOptions {
  std::optional<std::string> label{};
  std::optional<long long> bot_id{};
  std::optional<std::string> username{};
  std::optional<bool> enabled{};
};

// Adds the profile or updates the given fields; a given value never clears a
// stored one by being absent. Mints a generation when the profile has none or
// its bot id or enabled state changes.
Profile upsert_profile(std::string_view slug, const UpsertOptions& options = {});
Profile set_enabled(std::string_view slug, bool enabled);
Profile set_request_router(std::string_view slug, bool enabled);
// Normalises the base first (ProfileError with the local API's message).
Profile set_api_base(std::string_view slug, std::optional<std::string_view> api_base);
// Gives an enabled profile with a bot id a generation when it has none.
Profile ensure_generation(std::string_view slug);
// Removes an unmanaged profile other than the default, and its persona mapping.
void remove_profile(std::string_view slug);

}  // namespace vardeko::profiles
