#pragma once
// The unmanaged run's bot runners: the enabled profiles whose token can be
// read, one runner on the main thread or one background thread per profile
// with staggered first polls, and the main thread's wait for them.
#include <string>
#include <utility>
#include <vector>

#include "vardeko/profiles/profiles.hpp"

namespace vardeko::daemon {

inline constexpr std::string_view THREAD_PREFIX = "vardeko-";
inline constexpr std::string_view PROFILE_SKIPPED = " profile skipped: ";
inline constexpr std::string_view NO_BOT_TOKEN = "no bot token";
inline constexpr std::string_view BRIDGE_STOPPED = " bridge stopped unexpectedly: ";
// The main thread's wait for one runner thread, per pass.
inline constexpr double RUNNER_JOIN_SECONDS = 3600.0;

using Runnable = std::vector<std::pair<profiles::Profile, std::string>>;

// Every enabled profile, in slug order, with its token; a profile whose
// lookup raises CredentialError (logged "<slug> profile skipped: <code>") or
// gives no token ("<slug> profile skipped: no bot token") is left out.
Runnable _runnable_profile_tokens();

// The body of a runner thread: client, runner, run_forever; an error that
// ends it is logged "<slug> bridge stopped unexpectedly: <Kind>: <text>".
void _run_profile_bridge(const profiles::Profile& profile, const std::string& token, long long owner,
                         double stagger_s = 0.0);

// One pair: its runner on the calling thread, errors to the caller. Several:
// one thread each, started at once, then waits until all have ended.
void _launch_runners(const Runnable& runnable, long long owner);

}  // namespace vardeko::daemon
