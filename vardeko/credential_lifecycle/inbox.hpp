#pragma once
// The bot inbox probe: the updates a bot has received that nobody consumed
// yet, read without consuming them.
#include <string_view>

#include "vardeko/credential_lifecycle/journal.hpp"

namespace vardeko::credential_lifecycle {

// The long-poll time of the probe's one getUpdates call, in seconds.
inline constexpr long long INBOX_POLL_SECONDS = 1;

struct InboxOptions {
  const Vault* provider{};
};
// {"updates": [...]}: with no daemon running, the raw updates of one
// getUpdates call without an offset (so nothing is confirmed); while a daemon
// runs, the updates its user discovery kept for the profile. daemon.lock is
// only tested (taken without waiting, let go at once), never held across the
// vault lookup or the poll, so a daemon starting meanwhile is not refused.
Json inbox(std::string_view profile, const InboxOptions& options = {});

}  // namespace vardeko::credential_lifecycle
