#pragma once
// The running bridge's two confirmations: that it polls with the credential
// an operation committed (after which the profile's superseded token
// revisions are deleted from the vault), and that the poller of a profile a
// removal disabled has stopped (after which the removal goes on).
#include <string_view>

#include "vardeko/credential_lifecycle/journal.hpp"

namespace vardeko::credential_lifecycle {

// Whether a vault reference must stay: the current credential of a profile
// of `registry`, listed by a retained record, or named by another operation
// that has not committed yet.
bool _reference_held(const Json& data, const profiles::Registry& registry, const Json& reference,
                     std::string_view operation_id);

// Deletes the revisions `op` still lists in pending_cleanup again. The caller
// holds the access registry transaction and read `data` inside it.
Json _retry_cleanup(Json& data, Json& op, const Vault* provider);

struct ActivationOptions {
  bool consumer_verified = false;
  const Vault* provider{};
};
// The bridge polls with the credential of the committed operation.
// CredentialError "invalid_request" unless consumer_verified; "conflict" for
// an operation that is not recorded, of another profile, not committed, or
// not the one the profile names.
Json confirm_activation(std::string_view slug, std::string_view operation_id, const ActivationOptions& options = {});

struct StopOptions {
  const Vault* provider{};
};
// The poller of the profile stopped: every unfinished removal of the profile
// goes on. {"items": [result, ...]} in journal order.
Json confirm_stopped(std::string_view slug, const StopOptions& options = {});

}  // namespace vardeko::credential_lifecycle
