#pragma once
// Personas and skills: the registry addons.json in the state folder, which
// among other things binds bots to personas in its "bots" section. Only the
// removal of a bot's binding lives here so far.
#include <optional>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/state/core.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::addons {

// A failure of the personas registry; the message is meant for the user.
class AddonsError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::string_view ADDONS_BASENAME = "addons.json";

// addons.json in the current state folder.
std::filesystem::path _addons_path();

// Serialises every load and write of the registry in this process. Not
// re-entrant: code that holds it loads with _load_from_disk.
std::mutex& LOCK();

struct LoadOptions {
  bool missing_ok = false;
};

// The registry document; the caller holds LOCK(). A missing file gives
// {"schema": 1, "personas": {}, "skills": {}, "bots": {}} when missing_ok,
// else AddonsError "addons.json is missing". AddonsError "could not read
// addons.json: <reason>" and "addons.json is not valid JSON" otherwise.
nlohmann::ordered_json _load_from_disk(const LoadOptions& options = {});

// Replaces the registry file with `data` (two-space indentation, non-ASCII
// kept, final line feed), owner-only; the caller holds LOCK(). A failed write
// reaches the caller and leaves the old file.
void _write_registry(const nlohmann::ordered_json& data);

// The key of a bot in "bots": the slug itself on Telegram, else
// "<channel>:<slug>" after both passed the namespace check (channel first).
std::string _bot_key(std::string_view profile_slug, std::string_view channel);

struct DropOptions {
  std::string channel{"telegram"};
};

// Removes the bot's persona binding. Nothing happens when addons.json does
// not exist, when its schema is not 1 or when it has no such binding. A
// failure to read or write the registry reaches the caller.
void drop_bot_mapping(std::string_view slug, const DropOptions& options = {});

}  // namespace vardeko::addons

namespace vardeko::addons {

// --- the quick-acknowledgement prompt ---------------------------------------
// Personas are not bound to bots yet in this installation, so a bot answers
// under its configured assistant name and its quick prompt carries no
// persona excerpt.

struct BotOptions {
  std::string channel{"telegram"};
};

// The name the bot answers under: the configured assistant name of the profile.
std::string display_name_for_bot(std::string_view profile, const BotOptions& options = {});

// The quick-acknowledgement system prompt written for the bot's display name.
std::string compose_ack_system(std::string_view profile, const BotOptions& options = {});

}  // namespace vardeko::addons

namespace vardeko::addons {

// --- sticky skills of a lane ----------------------------------------------------

// invoked-skills.json in the principal's state folder; creates nothing.
std::filesystem::path _sticky_path(const state::Principal& principal);
// The node id, ":" and the thread name (nothing after ":" for no thread).
std::string _lane_key(std::string_view node, std::optional<std::string_view> thread);
// Detach every registry skill ("lanes") or desktop skill ("tarnix_lanes")
// from the lane: its key is removed and the file written (0600), creating it
// with the empty map when missing. Errors of the write reach the caller.
void sticky_clear(const state::Principal& principal, std::string_view node, std::string_view thread);
void tarnix_sticky_clear(const state::Principal& principal, std::string_view node, std::string_view thread);

// --- seeding at daemon start -------------------------------------------------
// The built-in persona and skills are not part of this build yet, so there is
// nothing to seed: the registry is only read, so that one that cannot be used
// is reported at start. AddonsError as _load_from_disk raises it.
void ensure_seeded();

}  // namespace vardeko::addons
