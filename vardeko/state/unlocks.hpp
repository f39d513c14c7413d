#pragma once
// The passcode unlocks of each channel on disk, so that unlocked lanes stay
// unlocked across a restart of the daemon. One file per channel holds the
// unlocks of all its bot profiles; the records hold no secret, only whose
// lane is unlocked and until when.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::state {

inline constexpr std::string_view UNLOCKS_CHANNEL = "telegram";

// unlocks.json of the channel: in the state folder for "telegram", in the
// channel folder else (ValueError for a channel name that is not valid).
std::filesystem::path unlocks_file(std::string_view channel = UNLOCKS_CHANNEL);

// The channel's records in file order, each an object of exactly "profile",
// "user_id", "node", "thread", "harness" and "expires_at", converted ("user_id"
// an integer on Telegram, the raw text elsewhere; "expires_at" a double).
// Ill-formed records are skipped and an unreadable file reads as none; expired
// records and other profiles' records are returned too.
std::vector<nlohmann::ordered_json> load_unlocks(std::string_view channel = UNLOCKS_CHANNEL);

// The actor id of a channel other than Telegram, unchanged; ValueError when it
// is not a non-empty text.
std::string _opaque_unlock_actor(const nlohmann::ordered_json& value);

// Replaces the channel's file with exactly `lanes` ({"lanes": [...]}, indented,
// with a final newline, owner read and write only). Takes no lock.
void save_unlocks(const std::vector<nlohmann::ordered_json>& lanes, std::string_view channel = UNLOCKS_CHANNEL);

// Replaces the stored unlocks of `profile` on the channel by those of `lanes`
// that belong to the profile and have not expired (written as given), keeps
// the live unlocks of the other profiles and drops every expired record. One
// process-wide mutex covers the read-modify-write. Throws ValueError for an
// element of `lanes` that is not an object. A file whose bytes are not JSON
// is kept aside (`_keep_damaged`) and replaced; a symbolic link in its place
// is refused (OSError "unreadable state file").
void replace_unlocks_for_profile(std::string_view profile, const std::vector<nlohmann::ordered_json>& lanes,
                                 std::string_view channel = UNLOCKS_CHANNEL);

// As replace_unlocks_for_profile, at the wall-clock time `now` (seconds since
// the Unix epoch).
void _replace_unlocks_at(double now, std::string_view profile, const std::vector<nlohmann::ordered_json>& lanes,
                         std::string_view channel = UNLOCKS_CHANNEL);

}  // namespace vardeko::state
