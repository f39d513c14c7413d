#pragma once
// The moment a bot's settings are activated: the first settings record built
// from the one-value files older versions kept, the owner whose files in the
// state folder may still belong to the bot, and the fingerprint of all those
// files that serves as the bot's revision until its settings file exists.
// Nothing here writes or keeps anything between calls.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::bot_settings {

// The id (decimal text) of the owner whose choices may lie in the state
// folder's own older files: the owner the running settings operation on this
// profile knows (else the secret store's) for the default profile; otherwise
// the first owner the access registry lists for the profile, falling back on
// that known owner (also when the registry cannot be asked). None when no
// owner is known. Raises nothing of its own.
std::optional<std::string> _legacy_owner_id(std::string_view profile);

// The activation candidate: a new settings record (as _blank makes it) whose
// personal layers hold what the older files of the profile's people (folders
// in ascending name order, then the owner's files in the state folder for the
// default profile when the owner has no folder) give, whose bot layer holds
// the profile's "restart-echo", and whose migration block records the origin
// of every migrated choice. Raises SettingsError not_ready (before any file is
// read) for a bot that is not set up, and store_invalid once every file has
// been read when any of them cannot be read as its setting; its fields'
// "issues" list them all.
nlohmann::ordered_json _candidate(std::string_view profile);

// 64 lower-case hex digits that change whenever the bot id, the recorded
// installation defaults or the content of any older setting file the
// candidate could read (or a "-pinned" marker beside one) changes. Absolute
// paths and the profile name do not enter it.
std::string _fingerprint(std::string_view profile);

}  // namespace vardeko::bot_settings
