#pragma once
// The iMessage channel's unlock grants, as the message processor sees them.
// The passcode revision is worked out here from the verifier file; the grant
// store itself (its allow-list, its file and its write lock) belongs to the
// iMessage channel and reaches the processor through UnlockStore.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vardeko/errors.hpp"

namespace vardeko::channels::imessage_unlock {

// The store's refusal or failure; the message is shown to the user.
class UnlockError : public ValueError {
 public:
  using ValueError::ValueError;
};

// SHA-256 hex digest of the passcode verifier file's bytes when they hold a
// valid verifier; none when the file is missing, unreadable or invalid.
std::optional<std::string> revision();

struct UnlockStatus {
  std::string person{};
  std::string profile{};
  bool unlocked = false;
  std::optional<double> expires_at{};
};

// The grant store's operations. Each may throw UnlockError or OSError.
class UnlockStore {
 public:
  virtual ~UnlockStore() = default;
  // Whether the person holds a live grant for the profile (never throws).
  virtual UnlockStatus status(std::string_view person, std::string_view profile, std::optional<double> now) = 0;
  // Drops the profile's grants when its "restart" relock mode is on.
  virtual void restart(std::string_view profile) = 0;
  // Locks the person out of the profile.
  virtual void lock(std::string_view person, std::string_view profile) = 0;
  // A Telegram user proved the passcode: their linked people get grants until
  // `expires_at`, bound to `verified_revision`.
  virtual void telegram_verified(long long user, std::string_view telegram_profile, double expires_at,
                                 const std::optional<std::string>& verified_revision) = 0;
  // Withdraws the grants that this Telegram user's verifications gave.
  virtual void telegram_lock(long long user, std::string_view telegram_profile) = 0;
};

}  // namespace vardeko::channels::imessage_unlock
