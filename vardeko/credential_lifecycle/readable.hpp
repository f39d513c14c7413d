#pragma once
// Reading a profile's bot token: refused while a journaled credential
// operation leaves the profile's stored token in doubt, otherwise fetched
// from the vault under the access registry's transaction so that no change
// of the profile registry interleaves with it. Also the test whether a
// bridge daemon runs.
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/config/paths.hpp"
#include "vardeko/credential_lifecycle/journal.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::credential_lifecycle {

struct ReadableOptions {
  // An operation that may be unfinished without blocking (the caller's own).
  std::optional<std::string> operation_id{};
};

// Refuses, with CredentialError "unavailable", use of the profile's
// credential while another operation on it is unfinished. Operations staged
// by an upgrade batch do not block before their commit; a removal cleaning up
// a credential the profile no longer holds does not block either. A journal
// that fails its checks does not stop every read: its sound records are
// judged, and only a profile named by a record that cannot be read is
// refused. Takes the access registry transaction.
void assert_readable(const profiles::Profile& profile, const ReadableOptions& options = {});
void assert_readable(std::string_view slug, const ReadableOptions& options = {});

struct ResolveOptions {
  // Seconds for the whole read (transaction, status and lookup); none: no
  // limit of its own (the vault exchanges keep their 15-second budget).
  std::optional<double> timeout{};
  // The vault to ask; none: the Tarnix vault without an expected context.
  const Vault* provider{};
};

// The profile's bot token, never empty-handed: ProfileError for a slug that
// is not registered; CredentialError "missing" without a credential id or
// vault reference, "unavailable" while an operation blocks the read or once
// the time is used up, and every CredentialError of the vault lookup; the
// access transaction's time-out error.
std::string resolve_token(std::string_view slug = config::DEFAULT_PROFILE, const ResolveOptions& options = {});
// The same for a profile record, used as it is (not read again).
std::string resolve_token(const profiles::Profile& profile, const ResolveOptions& options = {});

// Whether another process holds the daemon's single-instance lock. The lock
// is taken without waiting and let go at once, so a daemon starting in that
// moment is never refused because of this test.
bool daemon_running();

}  // namespace vardeko::credential_lifecycle
