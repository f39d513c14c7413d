#pragma once
// Taking a bot profile out of the bridge as a journaled operation: the
// profile is disabled first and, once no running bridge serves it any more,
// its access entries are withdrawn, the profile deleted and, when asked, its
// token revisions deleted from the vault. Revisions still in the vault are
// remembered as a retained record.
#include <string_view>

#include "vardeko/credential_lifecycle/journal.hpp"

namespace vardeko::credential_lifecycle {

struct RemoveOptions {
  bool delete_token = false;
  const Vault* provider{};
};
// Removes the profile; the same operation id continues the recorded removal.
Json remove(std::string_view slug, std::string_view operation_id, const RemoveOptions& options = {});

// Drives the removal `op` of `data` from its recorded phase as far as it can
// go now. The caller holds the access registry transaction.
Json _finish_remove(Json& data, Json& op, const Vault* provider);

// Whether a running bridge still serves the profile, so that its stop
// confirmation is worth waiting for: a daemon holds daemon.lock and the
// profile's poll loop has a live, recent registration. A daemon that does
// not poll the profile (disabled before, never started, its poller gone)
// will never confirm a stop, and the removal does not wait for it.
bool _stop_expected(std::string_view slug);

}  // namespace vardeko::credential_lifecycle
