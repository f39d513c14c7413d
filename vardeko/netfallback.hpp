#pragma once
// The IPv4 fallback of connections to the cloud Telegram Bot API endpoint.
// When connecting by name keeps failing for a bot (name lookups that fail,
// refused or unreachable connections), a probe looks for an IPv4 address of
// the endpoint that completes a verified TLS handshake, and pins it for a
// while: every client of the process then dials that address for the
// endpoint, still under its name. The pin belongs to the process; failures
// are counted per bot. Lines that announce a pin and its end wait in a queue
// for the poll loop to log.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace vardeko::netfallback {

// Host name of the cloud Bot API endpoint: the only host ever pinned.
inline constexpr std::string_view HOST = "api.telegram.org";

// A probe starts at most this often (seconds).
inline constexpr double PROBE_GAP_SECONDS = 60.0;
// How long the probe waits for the system resolver.
inline constexpr double SYSTEM_LOOKUP_SECONDS = 1.0;
// The probe's TLS test connection must finish within this.
inline constexpr double PROBE_SECONDS = 2.0;
// Resolvers asked directly (DNS over UDP port 53) when the system's fails.
inline constexpr std::array<std::string_view, 2> PUBLIC_RESOLVERS = {"1.1.1.1", "8.8.8.8"};

inline constexpr std::string_view PINNED_LINE = "poll: connect failing by name, IPv4 ok \xE2\x80\x94 pinned IPv4";
inline constexpr std::string_view UNPINNED_LINE = "poll: IPv4 pin ended \xE2\x80\x94 using the name again";

// The pinned IPv4 address of `host` while a pin is in force; none for any
// other host, without a pin, and once the pin has ended (which queues
// UNPINNED_LINE when its start was announced). No network I/O.
std::optional<std::string> address_for(std::string_view host);

// Counts a failure to connect for `bot_id` when `exc` (or an error in its
// chain of nested errors and reasons) is a failed name lookup or a refused,
// unreachable, aborted or unavailable-address connection, and none of them
// is a time-out. Once a bot's count reaches CONNECT_FAIL_LIMIT, and no probe
// runs or started within PROBE_GAP_SECONDS, runs the probe in the calling
// thread (several seconds at most) and arms a pin for IPV4_PIN_SECONDS when
// it finds a working address.
void note_connect_failure(long long bot_id, const std::exception& exc);

// A bot reached the endpoint: its failure count starts over.
void note_success(long long bot_id);

// The queued lines, oldest first; the queue is emptied.
std::vector<std::string> take_lines();

// Whether `exc` is a failure that counts (the rule of note_connect_failure).
bool _counts_as_connect_failure(const std::exception& exc);

// The probe: an IPv4 address of HOST from the system resolver (waiting at
// most SYSTEM_LOOKUP_SECONDS), else from PUBLIC_RESOLVERS, that completes a
// TLS handshake verified for HOST on port 443 within PROBE_SECONDS.
std::optional<std::string> _probe();

// A DNS query for the A records of `host` with the id `id`.
std::string _dns_query(std::uint16_t id, std::string_view host);
// The IPv4 addresses in the answer section of `reply` to the query `id`;
// empty for a reply that is malformed, of another id or an error.
std::vector<std::string> _dns_a_records(std::string_view reply, std::uint16_t id);

// --- tests ---------------------------------------------------------------------

// The consecutive failures counted for a bot.
int _failure_count(long long bot_id);

// Tests only: the fallback starts afresh (no pin, no counts, no lines) with
// this probe and clock, and starts afresh again with the real ones when the
// object goes.
struct TestHooks {
  std::function<std::optional<std::string>()> probe{};
  const platform::Clock* clock{};  // none: the real clock
};
class ScopedNetfallback {
 public:
  explicit ScopedNetfallback(TestHooks hooks = {});
  ~ScopedNetfallback();
  ScopedNetfallback(const ScopedNetfallback&) = delete;
  ScopedNetfallback& operator=(const ScopedNetfallback&) = delete;
  // What a successful probe does: pins `address` for IPV4_PIN_SECONDS.
  void arm_pin(const std::string& address);
};

}  // namespace vardeko::netfallback
