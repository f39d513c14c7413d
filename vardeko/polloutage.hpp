#pragma once
// The poll outage watch: when the long polling of every watched bot has been
// failing at once for OUTAGE_SECONDS, one alert is raised ("poll: all bots
// failing" and a message to the owner), repeated at most once per
// OUTAGE_REPEAT_SECONDS while the outage lasts. Process-wide, in memory, under
// one lock; moments are seconds of the callers' monotonic clock.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::polloutage {

inline constexpr std::string_view OUTAGE_LINE = "poll: all bots failing";
inline constexpr std::string_view ALERT_FAILED_LINE = "poll: outage alert failed";
inline constexpr std::string_view ALERT_NOT_REMEMBERED_LINE = "poll: outage alert was not remembered";

using LineSink = std::function<void(const std::string&)>;
// Sends the alert; answers "sent", "failed" or "skipped".
using Deliver = std::function<std::string()>;

// The bots to watch (replacing the earlier set; a bot watched before keeps
// its failure moment).
void configure(const std::vector<std::string>& names);
// Back to the start state: nothing watched, no alert sent.
void reset();

// The watched bot `name` polled successfully.
void mark_ok(std::string_view name, double now);

struct FailOptions {
  Deliver deliver{};  // required
  LineSink log{};
};
// The watched bot `name` failed to poll at `now`. When every watched bot is
// failing, the latest of their first failures lies OUTAGE_SECONDS back and no
// alert went out within OUTAGE_REPEAT_SECONDS, raises the alert: OUTAGE_LINE
// goes to `log` (or into the result without one) and `deliver` runs; the
// result then adds ALERT_FAILED_LINE or ALERT_NOT_REMEMBERED_LINE when the
// alert failed or was not recorded. Otherwise the result is empty.
std::vector<std::string> mark_fail(std::string_view name, double now, const FailOptions& options);

inline constexpr std::string_view ALERT_TEXT = "Telegram connect is failing for every bot.";

// The slug in the state folder's send-profile file, when it holds a valid
// one; no other source stands in for it.
std::optional<std::string> configured_alerts_profile();

// Sends ALERT_TEXT to the owner through the alerts profile's bot:
// "skipped" without an alerts profile, "failed" when the alert did not go
// out, "sent" when Telegram confirmed it.
std::string deliver();

// For the deliverer: the alert was sent but not recorded, so the mark_fail
// call on this thread adds ALERT_NOT_REMEMBERED_LINE.
void _note_not_remembered();

}  // namespace vardeko::polloutage
