#pragma once
// Putting a bot token into the vault and binding it to a profile, as
// journaled operations that resume after an interruption at any step:
// save_token (add, replace, migration), prepare_token (a migration staged for
// a batch upgrade, left for the batch to commit) and _commit (the step that
// writes the recorded profile and access documents).
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/credential_lifecycle/journal.hpp"

namespace vardeko::credential_lifecycle {

// Binds the stored secret of `op` (a record of `data` in "secret_created")
// to its profile: the profile registry gets `profile_after` unless the
// profile already carries the operation, the access registry gets
// `access_after` unless it already equals it, then the phase becomes
// "reference_committed". CredentialError "conflict" when either registry is
// in neither its before nor its after form. No vault call; the caller holds
// the access registry transaction.
Json _commit(Json& data, Json& op, const Vault* provider = nullptr);

struct PrepareOptions {
  std::string batch_id{};
  profiles::JsonValue expected_profile{};  // the profile's stored form as the caller read it
  std::string expected_context{};
  profiles::JsonValue identity{};          // getMe of the token: "id", "username"
  const Vault* provider{};
};
// Stages the token of a migration in the vault under a new reference of the
// profile's credential, leaving the record in "secret_created" without
// touching either registry. The same call repeated resumes it.
Json prepare_token(std::string_view slug, std::string_view token, std::string_view operation_id,
                   const PrepareOptions& options);

// The longest a preflight waits for the lock and the vault together.
inline constexpr double MAX_PREFLIGHT_SECONDS = 15.0;

struct PreflightOptions {
  // "add", "replace" and "migration" get the checks of the profile's state;
  // other kinds ("remove", "disconnect") only the common ones.
  std::string mode{"add"};
  std::optional<std::string> operation_id{};  // any form _id accepts
  const Vault* provider{};
  double timeout = MAX_PREFLIGHT_SECONDS;  // clamped to 0..15 seconds
};
// Whether an operation of `mode` on the profile may start now: the slug, the
// access, profile and journal files readable under the access lock, no clash
// with a journaled operation or the profile's state, nothing unfinished
// blocking the profile, and the vault unlocked. Answers the vault's status
// record; writes nothing. CredentialError "invalid_request" (id, journal),
// "unavailable" (budget spent, lock not had in time, blocked), "conflict",
// "missing", or the vault's state; ProfileError and AccessDataError pass.
Json preflight(std::string_view slug, const PreflightOptions& options = {});

// The bot behind a token (getMe), through a client on the profile's API base
// (the cloud's without a profile). Any failure, an unreachable Telegram
// included, is CredentialError "invalid_request" with the cause nested.
Json _identity(std::string_view token, const std::optional<profiles::Profile>& current);

struct SaveOptions {
  std::string mode{"add"};  // "add", "replace" or "migration"
  std::optional<std::string> label{};
  std::optional<profiles::JsonValue> identity{};
  const Vault* provider{};
  bool grant_owner = false;
};
// Adds, replaces or migrates the profile's token and commits it. A repeated
// call with the same operation id resumes the recorded operation, or answers
// its result once committed.
Json save_token(std::string_view slug, std::string_view token, std::string_view operation_id,
                const SaveOptions& options = {});

}  // namespace vardeko::credential_lifecycle
