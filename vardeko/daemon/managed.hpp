#pragma once
// The managed run: holds the single-instance lock, writes the heartbeat,
// moves a pending credential upgrade forward and keeps one supervisor thread
// per credential-bound profile.
#include <optional>

#include "platform/env.hpp"

namespace vardeko::daemon {

inline constexpr std::string_view LOCAL_SERVER_SKIPPED = "local bot server start skipped: ";
inline constexpr std::string_view CREDENTIAL_UPDATE_WAITING = "Credential update waiting: ";
// Logged when a supervisor ended by an error and is started again.
inline constexpr std::string_view SUPERVISOR_RESTARTED = " supervisor ended; starting it again";
inline constexpr double MANAGED_PAUSE_SECONDS = 5.0;
inline constexpr double RECONCILE_INTERVAL_SECONDS = 30.0;
inline constexpr double OWNER_READ_TIMEOUT_SECONDS = 3.0;

// Never returns normally: AlreadyRunning when another daemon holds the lock,
// DaemonCandidateHandoff when a hand-over is due, or the error of a step that
// is not guarded. The lock is released before the caller sees the error.
[[noreturn]] void _managed_daemon_run(bool imessage_enabled,
                                      std::optional<platform::env::Environment> upgrade_source_environment);

}  // namespace vardeko::daemon
