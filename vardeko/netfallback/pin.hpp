#pragma once
// The IPv4 pin of the cloud Bot API host. When connecting to the host by
// name keeps failing for a bot (the name does not resolve, or the address
// the system hands out cannot be reached), a probe looks the host's IPv4
// address up and tries a verified TLS handshake with it; when that works the
// address is pinned for a while, and every Telegram client of the process
// dials it while still presenting the host name. Streaks of failures are
// counted per bot; the probe, the pin and the queue of log lines belong to
// the whole process. Nothing here writes to the log: the poll loop drains
// the lines with take_lines.
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace vardeko::netfallback {

// The host name of the Bot API's cloud service: the one host probed and pinned.
inline constexpr std::string_view HOST = "api.telegram.org";

inline constexpr std::string_view PIN_LINE = "poll: connect failing by name, IPv4 ok \xE2\x80\x94 pinned IPv4";
inline constexpr std::string_view END_LINE = "poll: IPv4 pin ended \xE2\x80\x94 using the name again";

// The default limit of each blocking step of the TLS check, in seconds.
inline constexpr double PROBE_SECONDS = 2.0;
// The least time between the starts of two probes, in seconds.
inline constexpr double PROBE_GAP_SECONDS = 60.0;

// The errno names that mark a connect failure.
inline constexpr std::array<std::string_view, 6> _CONNECT_ERRNO_NAMES = {
    "ECONNREFUSED", "ENETUNREACH", "EHOSTUNREACH", "EADDRNOTAVAIL", "EAFNOSUPPORT", "ECONNABORTED",
};
// The numbers this platform gives those names (names it lacks left out).
std::set<int> _connect_errnos();
// _connect_errnos, worked out once.
const std::set<int>& _CONNECT_ERRNOS();

// A failed connection attempt of `bot_id` to the cloud host. Counts it when
// is_connect_failure holds; once the bot's streak has reached
// CONNECT_FAIL_LIMIT, and no probe runs and none started within
// PROBE_GAP_SECONDS, probes on this thread (lookup, then the TLS check) and
// pins the address for IPV4_PIN_SECONDS when the check passes. An error of
// the lookup reaches the caller, after the probe is marked over.
void note_connect_failure(long long bot_id, const std::exception& exc);

// A successful exchange of `bot_id` with the cloud host: its streak is 0.
void note_success(long long bot_id);

// The pinned address of `host` while the pin is in force; none for any other
// host and without a pin. At the first call at or after the pin's end time
// the pin ends (END_LINE is queued when its PIN_LINE was).
std::optional<std::string> address_for(std::string_view host);

// The queued log lines, oldest first; the queue is emptied.
std::vector<std::string> take_lines();

// Every streak, the pin, the probe state and the queue back to their start.
void reset();

// The monotonic clock, in seconds, of every time this module reads.
double monotonic();

// Whether `exc` counts as a connect failure: no error linked to it is a
// time-out, and one is a failed name lookup, a refused connection or an
// operating-system error with an errno of _CONNECT_ERRNOS.
bool is_connect_failure(const std::exception& exc);

struct ProbeOptions {
  double timeout = PROBE_SECONDS;
};
// Whether a TLS handshake with `ip`, port 443, verified for `host` (server
// name and certificate), completes within the limit; nothing is sent.
bool probe_ipv4(const std::string& ip, const std::string& host, const ProbeOptions& options = {});

// The errors linked to `exc`, `exc` first: along its causes (at most 8,
// stopping at one met before), each followed by its transport reason when it
// carries one. The pointers stay valid while `exc` lives.
std::vector<const std::exception*> _chain(const std::exception& exc);

// A time-out: of the time-out kind, or with "timed out" or "timeout" in its
// lower-cased text.
bool _is_timeout(const std::exception& exc);

// --- tests ---------------------------------------------------------------------

// The bot's current streak (0 when it has none).
int _streak(long long bot_id);

// Tests only: the module starts afresh (reset) with this clock, address
// lookup and TLS check, and starts afresh again with the real ones when the
// object goes. Without a lookup of its own a probe finds no address, so that
// no test asks the system resolver or a public DNS resolver by accident; the
// real TLS check and clock serve where those are unset.
struct TestHooks {
  const platform::Clock* clock{};
  std::function<std::optional<std::string>(const std::string& host)> resolve{};
  std::function<bool(const std::string& ip, const std::string& host, double timeout)> probe{};
};
class ScopedNetfallback {
 public:
  explicit ScopedNetfallback(TestHooks hooks = {});
  ~ScopedNetfallback();
  ScopedNetfallback(const ScopedNetfallback&) = delete;
  ScopedNetfallback& operator=(const ScopedNetfallback&) = delete;
  // What a successful probe does now: arms (or keeps) the pin of `address`.
  void arm_pin(const std::string& address);
};

}  // namespace vardeko::netfallback
