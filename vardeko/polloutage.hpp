#pragma once
// The poll outage watch: when the long polling of every watched bot has been
// failing at once for OUTAGE_SECONDS, one alert is raised ("poll: all bots
// failing" and a message to the owner through the alerts profile's bot),
// repeated at most once per OUTAGE_REPEAT_SECONDS while the outage lasts.
// Process-wide, in memory, under one lock that is never held while logging
// or delivering; moments are seconds of the callers' monotonic clock.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::polloutage {

inline constexpr std::string_view OUTAGE_LINE = "poll: all bots failing";
inline constexpr std::string_view ALERT_FAILED_LINE = "poll: outage alert failed";
inline constexpr std::string_view ALERT_NOT_REMEMBERED_LINE = "poll: outage alert was not remembered";
inline constexpr std::string_view ALERT_TEXT = "Telegram connect is failing for every bot.";
// The limit, in seconds, of the owner lookup, the token lookup and the send.
inline constexpr int ALERT_TIMEOUT_SECONDS = 3;

using LineSink = std::function<void(const std::string&)>;
// Sends the alert; answers "sent", "failed" or "skipped".
using Deliver = std::function<std::string()>;

// The bots to watch (replacing the earlier set; a bot watched before keeps
// its failure moment, one dropped forgets it).
void configure(const std::vector<std::string>& names);
// Back to the start state: nothing watched, no alert raised.
void reset();

// The watched bot `name` polled successfully: it is no longer failing.
void mark_ok(std::string_view name, double now);

struct FailOptions {
  Deliver deliver{};  // required
  LineSink log{};
};
// The watched bot `name` failed to poll at `now`. When every watched bot is
// failing, the latest of their first failures lies OUTAGE_SECONDS or more
// back and no alert was raised within OUTAGE_REPEAT_SECONDS, raises the
// alert: OUTAGE_LINE goes to `log` (or into the result without one), then
// `deliver` runs; the result adds ALERT_FAILED_LINE when it failed, or
// ALERT_NOT_REMEMBERED_LINE when it was sent but not recorded. Otherwise the
// result is empty.
std::vector<std::string> mark_fail(std::string_view name, double now, const FailOptions& options);

// The slug in the state folder's send-profile file (white space stripped),
// when the file can be read and holds a valid slug; nothing else stands in
// for it. Bytes that are not UTF-8 raise DecodeError.
std::optional<std::string> configured_alerts_profile();

// The owner chat of the alert for `slug`: for the default profile the stored
// owner when positive; otherwise the profile's one positive owner id in the
// access registry. None for no owner or several.
std::optional<long long> _alert_chat(std::string_view slug);

// Sends ALERT_TEXT once, without formatting or retry, to the owner through
// the alerts profile's bot (its own Bot API base, a client of its own bound
// to the profile's credential), and remembers the message for the owner's
// next turn: "skipped" without an alerts profile, "failed" when the alert
// did not go out (every error of the lookups and the send), "sent" when
// Telegram confirmed it. A sent alert that could not be remembered marks the
// calling thread's mark_fail call.
std::string deliver();

// For a deliverer: the alert was sent but not recorded, so the mark_fail
// call on this thread adds ALERT_NOT_REMEMBERED_LINE.
void _note_not_remembered();

}  // namespace vardeko::polloutage
