#pragma once
// The credential lifecycle's token read, as the bridge's other modules reach
// it: a managed profile's bot token comes from the vault alone, read under
// the access registry's transaction so that no change of the profile
// registry interleaves with it.
//
// The journaled operations of the lifecycle (saving, replacing and removing
// a bot's credential) and the journal that tells whether one of them is
// unfinished are not part of this file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::credential_lifecycle {

// Refuses, with CredentialError "unavailable", a token read of the profile
// while an unfinished credential operation leaves its stored token in doubt.
// Until the lifecycle keeps its operations journal no operation can be
// unfinished, and nothing is refused.
void assert_readable(const profiles::Profile& profile);

struct ResolveOptions {
  // Seconds for the whole read (transaction, status and lookup); none: no
  // limit of its own (the vault exchanges keep their 15-second budget).
  std::optional<double> timeout{};
  // The vault provider to ask; none: the module-level operations of
  // vardeko::bot_credentials.
  const bot_credentials::TarnixSecretsProvider* provider{};
};

// The profile's bot token, never empty-handed: ProfileError for a slug that
// is not registered; CredentialError "missing" without a credential id or
// vault reference, "unavailable" while an operation blocks the read or once
// the time is used up, and every CredentialError of the vault lookup; the
// access transaction's time-out error.
std::string resolve_token(std::string_view slug = config::DEFAULT_PROFILE, const ResolveOptions& options = {});
// The same for a profile record, used as it is (not read again).
std::string resolve_token(const profiles::Profile& profile, const ResolveOptions& options = {});

// The result record of a credential operation: "profile", "credential_state",
// "activation_state" ("stopped" or "stop_required" for a removal),
// "operation_id" and "pending_cleanup" (the vault entries still to be
// deleted; an empty list when none), in that order.
struct ResultFields {
  std::string profile{};
  std::string credential_state{};
  std::string activation_state{};
  std::string operation_id{};
  std::vector<profiles::JsonValue> pending_cleanup{};
};
nlohmann::ordered_json _result(const ResultFields& fields);

}  // namespace vardeko::credential_lifecycle
