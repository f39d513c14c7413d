#pragma once
// getUpdates conflicts: another consumer long-polls the same bot. A conflict
// is believed only after two in a row for one bot profile; the profile is
// then listed in getupdates-conflict.json in the state folder, which outlives
// the daemon so a separate status process can tell the owner. A successful
// poll of the profile clears its entry. The streaks live in memory, shared by
// every runner of the process under one lock.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vardeko::poll_conflict {

// The phrase of Telegram's conflict error, lower case.
inline constexpr std::string_view GETUPDATES_CONFLICT_MARK = "terminated by other getupdates request";
// Conflicts in a row after which a profile is recorded.
inline constexpr int _STREAK_NEEDED = 2;

// Whether the error's lower-cased text holds GETUPDATES_CONFLICT_MARK.
bool is_getupdates_conflict(std::string_view error_text);

// Counts one more conflict of the profile; true only when this call newly
// entered it in the conflict file (the second conflict in a row, unless the
// file already lists it). A failed write propagates; the streak stays counted.
bool record(std::optional<std::string_view> profile = std::nullopt);
// Forgets the profile's streak; the file is untouched.
void reset_streak(std::optional<std::string_view> profile = std::nullopt);
// Forgets the streak and takes the profile out of the file when listed.
void clear(std::optional<std::string_view> profile = std::nullopt);

// The recorded profiles; a missing or damaged file records none.
std::set<std::string> _load();
// Writes the file: {"profiles": [sorted slugs]}, mode 0600.
void _save(const std::set<std::string>& profiles);

// Tests: forgets every streak of the process.
void reset_all_streaks();

}  // namespace vardeko::poll_conflict
