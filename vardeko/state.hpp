#pragma once
// Conversation state store: each principal's state files under the state folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::state {

// Replaces `path` with `text` as a whole: the state folder is made sure of,
// missing folders are created, the text goes to "<name>.tmp" beside the target,
// is synced, and is renamed over the target. The temporary name is fixed per
// target, so callers serialise writes of one target. Errors reach the caller.
void _atomic_write(const std::filesystem::path& path, std::string_view text);

// --- The bot settings store, as this module reaches it -------------------------
// The bot settings store is built on top of this module, so it makes itself
// reachable by installing these entry points when it starts. With none
// installed, no profile has a store in force and every setting lives in its
// own file.

enum class StoreActivity {
  inactive,    // no store for the profile: the files hold its settings
  active,      // the store holds the profile's settings
  unreadable,  // the store reported an error of its own settings
};

struct CatalogStore {
  // Whether the store is in force for `profile`.
  StoreActivity (*active)(std::string_view profile) = nullptr;
  // The value of `key` in force for `profile` as a whole (no person's own
  // choice), or none when the store does not serve it. JSON null stands for a
  // value of nothing. The store's own errors are thrown to the caller.
  std::optional<nlohmann::json> (*value)(std::string_view profile, std::string_view key) = nullptr;
};

// Installs `store` (a default CatalogStore removes it) and returns the one
// installed before.
CatalogStore install_catalog_store(const CatalogStore& store);

// Whether the bot settings store is in force for the bot profile (none or
// empty: the default profile). A store that cannot read its own settings
// counts as in force, so callers do not fall back on their older files.
bool catalog_store_active(std::optional<std::string_view> profile = std::nullopt);

// The saved assistant name of the bot profile, cleaned; none when no name is
// saved. The store's "name" when the store serves it (none for a value that is
// not a non-blank text), else the installation's name file (none when it is
// missing, unreadable, not UTF-8 or blank). Errors of the store reach the caller.
std::optional<std::string> read_assistant_name(std::optional<std::string_view> profile = std::nullopt);

}  // namespace vardeko::state
