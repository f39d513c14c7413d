#pragma once
// The managed run's supervisor of one credential-bound profile: pass after
// pass it waits for the profile to be enabled, resolves its token, checks the
// token's bot, runs the bot runner until it ends, retires the old client and
// workers, confirms the stop to the credential lifecycle and pauses.
#include <functional>
#include <string>

namespace vardeko::daemon {

inline constexpr std::string_view WAITING_FOR_CREDENTIAL = " waiting for saved credential: ";
inline constexpr std::string_view WAITING_FOR_WORKERS = " waiting for old credential workers to stop";
inline constexpr std::string_view STOP_CLEANUP_PENDING = " stop cleanup pending: ";
// Logged instead of a credential wait when the runner ended because its
// command menu was not published.
inline constexpr std::string_view COMMAND_MENU_NOT_PUBLISHED = " command menu not published; starting the bot again";
inline constexpr double SUPERVISOR_PAUSE_SECONDS = 5.0;
inline constexpr double SUPERVISOR_READ_TIMEOUT_SECONDS = 3.0;

// Loops until an error that is not ordinary escapes it.
void _supervise_managed_profile(const std::string& slug, const std::string& process_generation);

}  // namespace vardeko::daemon
