#pragma once
// The message processor's fixed values and texts of the passcode lock: the
// window, failure limit and lockout lengths, the unlock lifetime and the
// replies a locked user gets.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::processor {

// One user's failed passcode attempts (lockout_until on the processor's
// clock; 0.0 = no lockout set).
struct UnlockFailure {
  long long count = 0;
  double lockout_until = 0.0;

  bool operator==(const UnlockFailure&) const = default;
};

inline constexpr long long AWAITING_TTL_SECONDS = 120;
inline constexpr long long UNLOCK_FAILURE_LIMIT = 5;
inline constexpr long long UNLOCK_LOCKOUT_SECONDS = 300;
inline constexpr long long DEFAULT_UNLOCK_TTL_SECONDS = 604800;

// VARDEKO_UNLOCK_TTL when it reads as an integer above 0, else the default;
// read on every call.
long long _unlock_ttl_seconds();
// _unlock_ttl_seconds() as it was the first time it was asked.
long long UNLOCK_TTL_SECONDS();

// Seconds as whole hours (halves to even), in words: "1 week", "3 days",
// "5 hours", "1d 2h".
std::string _humanize_ttl(long long seconds);
const std::string& UNLOCK_TTL_TEXT();

inline constexpr std::string_view LOCKED_TEXT = "\xF0\x9F\x94\x92 **Locked.**\n\nSend `/pw` to start this session.";
const std::string& LOCK_PROMPT_TEXT();
inline constexpr std::string_view AWAITING_EXPIRED_TEXT =
    "\xE2\x8C\x9B **Unlock window closed.**\n\nI left the message where it is. If it was your passcode, delete it "
    "\xE2\x80\x94 then send `/pw` and I'll ask again.";
inline constexpr std::string_view DELETE_FAILED_NOTE =
    "\n\xE2\x9A\xA0\xEF\xB8\x8F I couldn't delete the unlock message. Delete it manually.";
inline constexpr std::string_view UNLOCKED_ALREADY_TEXT =
    "\xF0\x9F\x94\x93 **Already unlocked.**\n\n`/lock` will lock it again.";

// The commands that run while the sender's lane is locked.
inline constexpr std::array<std::string_view, 16> LOCKED_SAFE_COMMANDS{
    "claim", "help", "kill", "lock", "new", "ping", "pw", "restart",
    "s", "session", "sessions", "start", "status", "stop", "whoami", "x"};
bool is_locked_safe_command(std::string_view name);

// The command menu rows of the two passcode commands ("pw", "lock").
std::vector<std::pair<std::string, std::string>> _passcode_bot_commands();

}  // namespace vardeko::processor
