#pragma once
// The bot credential lifecycle: journaled, resumable changes of each bot
// profile's token in the outside vault, the running bridge's confirmations,
// the status report and the inbox probe.
#include "vardeko/credential_lifecycle/activation.hpp"
#include "vardeko/credential_lifecycle/disconnect.hpp"
#include "vardeko/credential_lifecycle/inbox.hpp"
#include "vardeko/credential_lifecycle/journal.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"
#include "vardeko/credential_lifecycle/retry.hpp"
#include "vardeko/credential_lifecycle/staging.hpp"
#include "vardeko/credential_lifecycle/status.hpp"
