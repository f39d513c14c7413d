#pragma once
// `daemon run`: the start-up sequence that cleans the environment, refuses an
// unusable installation, and chooses between the managed run and the
// unmanaged run of the enabled profiles with readable tokens.
#include <optional>
#include <string>

namespace vardeko::daemon {

inline constexpr std::string_view WONT_START = "won't start: ";
inline constexpr std::string_view SETTINGS_UNREADABLE = "the settings file cannot be read";
inline constexpr std::string_view NO_BOT_TOKEN_REFUSAL = "no bot token — run: vardeko auth set-token";
inline constexpr std::string_view NO_ENABLED_PROFILES = "no enabled profiles with stored bot tokens";
inline constexpr std::string_view NO_OWNER_REFUSAL = "no owner set — run: vardeko auth claim";
inline constexpr std::string_view TELEGRAM_SKIPPED_NO_OWNER = "telegram profiles skipped: no owner set";
inline constexpr std::string_view ADDONS_SEED_SKIPPED = "addons seed skipped: ";

// Handler of `daemon run`. Returns when the unmanaged run ends; refusals end
// the command through cli::_clean_exit (exit status 0); the managed run
// never returns.
void daemon_run();

// The reason to refuse the start because a per-bot settings file under
// STATE_DIR/profiles cannot be read, or none.
std::optional<std::string> settings_read_refusal();

}  // namespace vardeko::daemon
