#pragma once
// getUpdates conflicts: another consumer long-polls the same bot. A conflict
// is believed only after two in a row for one bot profile; the profile is
// then listed in getupdates-conflict.json in the state folder, which outlives
// the daemon so a separate status process can tell the owner. A successful
// poll of the profile clears its entry. The streaks live in memory, shared by
// every runner of the process under one lock.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vardeko::poll_conflict {

// The phrase of Telegram's conflict error, lower case.
inline constexpr std::string_view GETUPDATES_CONFLICT_MARK = "terminated by other getupdates request";
// Conflicts in a row after which a profile is recorded.
inline constexpr int _STREAK_NEEDED = 2;

// The status lines of `daemon status` (the dash is an em dash).
inline constexpr std::string_view _YES =
    "getUpdates conflict: yes \xE2\x80\x94 this bot is already in use by another consumer. Create a new bot with "
    "@BotFather for this Mac user.";
inline constexpr std::string_view _NO = "getUpdates conflict: no";

// Whether the error's lower-cased text holds GETUPDATES_CONFLICT_MARK.
bool is_getupdates_conflict(std::string_view error_text);
// The same for an error; false without one.
bool is_getupdates_conflict(const std::exception* error);

// Counts one more conflict of the profile; true only when this call newly
// entered it in the conflict file (the second conflict in a row, unless the
// file already lists it). A failed write propagates; the streak stays counted.
bool record(std::optional<std::string_view> profile = std::nullopt);
// Forgets the profile's streak; the file is untouched.
void reset_streak(std::optional<std::string_view> profile = std::nullopt);
// Forgets the streak and takes the profile out of the file when listed.
void clear(std::optional<std::string_view> profile = std::nullopt);
// Forgets every streak and deletes the file; raises no file-system error.
void clear_all();

// Whether the file records any profile (read without the lock: the atomic
// write shows the old or the new file whole).
bool any_conflict();
// _YES when any_conflict, else _NO.
std::string status_line();

// The recorded profiles; a missing or damaged file records none.
std::set<std::string> _load();
// Writes the file: {"profiles": [sorted slugs]}, mode 0600.
void _save(const std::set<std::string>& profiles);

// Forgets every streak of the process; the file is untouched.
void reset_all_streaks();

}  // namespace vardeko::poll_conflict
