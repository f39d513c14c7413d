#pragma once
// Carrying the older single-user layout (session ids, active node and turn
// settings directly in the state folder) over to the folder of the owner of
// the default Telegram bot profile.
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "vardeko/errors.hpp"

#include "vardeko/state/core.hpp"

namespace vardeko::state {

inline constexpr std::string_view LEGACY_MIGRATION_MESSAGE = "Legacy state migration is Telegram-only";
// Left in the state folder once the older layout has been carried over to an
// owner, so that a later owner is not handed the first owner's sessions.
inline constexpr std::string_view LEGACY_MIGRATION_MARKER = "legacy-migrated";

std::filesystem::path _legacy_migration_marker();

// Copies the older layout's session ids (two-part keys gain the thread
// "default"; keys of four or more parts are dropped) and its eighteen setting
// files into the principal's folder, never overwriting a file the principal
// has and never changing an older file. Runs once per state folder: after
// older state was found and carried over, the marker is left and every later
// call returns at once. A folder without older state is left untouched.
// Throws ValueError for a principal of another channel than "telegram",
// DecodeError for an older setting file that is not UTF-8, OSError when the
// principal's session.json cannot be tested or written, and TimeoutError when
// the principal's session transaction is busy.
void migrate_legacy_to_principal(const Principal& principal);

}  // namespace vardeko::state
