#pragma once
// The message processor's fixed values and texts: the passcode lock's window,
// failure limit, lockout and unlock lifetime with the replies a locked user
// gets; the start-up notice and delivery warnings; the sets and tables that
// several processor steps consult (commands that pass a locked lane, the
// stream command's flag words, effort source labels, extracted video frame
// names, the event texts that may be logged); the documentation addresses;
// and the names taken over from other modules under this module's name.
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/commands_model.hpp"
#include "vardeko/config/harness_catalogue.hpp"

namespace vardeko::processor {

// --- Fixed replies ----------------------------------------------------------------

// "✅ Daemon is up, running, and healthy."
inline constexpr std::string_view STARTUP_BEACON_TEXT = "\xE2\x9C\x85 Daemon is up, running, and healthy.";
inline constexpr std::string_view ADMISSION_WARNING =
    "\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was unavailable. I will continue without it.";
inline constexpr std::string_view ADMISSION_RECOVERY_WARNING =
    "\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was unreadable. Run `vardeko delivery clear --all` "
    "to clear the saved data. I will continue without it.";

inline constexpr long long AWAITING_TTL_SECONDS = 120;
inline constexpr long long UNLOCK_FAILURE_LIMIT = 5;
inline constexpr long long UNLOCK_LOCKOUT_SECONDS = 300;
inline constexpr long long DEFAULT_UNLOCK_TTL_SECONDS = 604800;

// VARDEKO_UNLOCK_TTL when it reads as a whole number above 0 (sign, digits
// with single underscores between them, white space around), else the
// default; read on every call.
long long _unlock_ttl_seconds();
// _unlock_ttl_seconds() as it was the first time it was asked.
long long UNLOCK_TTL_SECONDS();

// Seconds as whole hours (halves to even), in words: "1 week", "3 days",
// "5 hours", "1d 2h".
std::string _humanize_ttl(long long seconds);
const std::string& UNLOCK_TTL_TEXT();

inline constexpr std::string_view LOCKED_TEXT = "\xF0\x9F\x94\x92 **Locked.**\n\nSend `/pw` to start this session.";
const std::string& LOCK_PROMPT_TEXT();
inline constexpr std::string_view AWAITING_EXPIRED_TEXT =
    "\xE2\x8C\x9B **Unlock window closed.**\n\nI left the message where it is. If it was your passcode, delete it "
    "\xE2\x80\x94 then send `/pw` and I'll ask again.";
inline constexpr std::string_view DELETE_FAILED_NOTE =
    "\n\xE2\x9A\xA0\xEF\xB8\x8F I couldn't delete the unlock message. Delete it manually.";
inline constexpr std::string_view UNLOCKED_ALREADY_TEXT =
    "\xF0\x9F\x94\x93 **Already unlocked.**\n\n`/lock` will lock it again.";

// The commands that run while the sender's lane is locked.
inline constexpr std::array<std::string_view, 16> LOCKED_SAFE_COMMANDS{
    "claim", "help",    "kill",     "lock",  "new",    "ping", "pw",     "restart",
    "s",     "session", "sessions", "start", "status", "stop", "whoami", "x"};
bool is_locked_safe_command(std::string_view name);

// The flag words of the stream command; any one turns the stream-qim flag on.
const std::set<std::string, std::less<>>& STREAM_QIM_FLAGS();

// Bot settings layer word -> the label shown for the source of an effort.
const std::map<std::string, std::string, std::less<>>& EFFORT_SOURCE_LABELS();

// frame-01.jpg ... frame-NN.jpg for every frame video inspection may extract.
const std::set<std::string, std::less<>>& VIDEO_FRAME_NAMES();

// The event texts a processor off Telegram may write to its log, searched in
// this order (a longer text stands before the shorter one it begins with).
const std::vector<std::string_view>& LOG_EVENTS();

// --- Documentation -------------------------------------------------------------

// The product's user guide, and the guide written for agents on the same site.
inline constexpr std::string_view DOCS_URL = "https://vardeko.tarnix.app";
inline constexpr std::string_view DOCS_AGENTS_URL = "https://vardeko.tarnix.app/llms.txt";

// --- Names of other modules, reachable here ---------------------------------

inline constexpr auto& _harness_label = config::harness_label;
using commands_model::SCOPED_MENU_LIMIT;

// --- Voice echo ------------------------------------------------------------------

// The transcript of a voice note repeated back in italics, line by line,
// behind "🎙 ". Every line is kept, however long the transcript is.
std::string _voice_echo_preview(std::string_view transcript);

}  // namespace vardeko::processor
