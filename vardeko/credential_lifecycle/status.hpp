#pragma once
// The credential status report: the vault's state, one row per profile with
// its credential and activation state, the unfinished operations and the
// legacy migrations, within a budget of at most 15 seconds. Nothing is
// written; no lock is held while the vault is asked.
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "vardeko/credential_lifecycle/journal.hpp"

namespace vardeko::credential_lifecycle {

inline constexpr double STATUS_BUDGET = 15.0;

struct StatusOptions {
  const Vault* provider{};
  double timeout = STATUS_BUDGET;
  const platform::Clock* clock{};  // none: the real clock
};
// The status result. A journal that fails its checks does not fail the
// report: its sound records are reported, the profiles of the others read
// "recovery_pending", and a "journal" member says what is wrong and how to
// repair it.
Json status(const std::optional<std::string>& profile = std::nullopt, const StatusOptions& options = {});

// Whether no unfinished operation of `data` blocks the profile's credential.
bool _status_readable(const profiles::Profile& entry, const Json& data);

// The recovery rows of `data`, for one profile or all; `registry` (slug to
// profile) lets retirements report the profile's activation state.
Json _recovery_operations(const Json& data, const std::optional<std::string>& profile = std::nullopt,
                          const profiles::Registry* registry = nullptr);

}  // namespace vardeko::credential_lifecycle
