#pragma once
// One IPv4 address of a host name, for the IPv4 pin of the Bot API host:
// first from the system resolver, run on a thread of its own that the caller
// waits for at most SYSTEM_LOOKUP_SECONDS (a resolver that stalls holds at
// most one thread), then from a raw DNS A query over UDP to two public
// resolvers. The DNS message codec lives here too; replies are skipped
// through, never decoded, and a malformed one yields nothing.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/errors.hpp"

namespace vardeko::netfallback {

// How long system_ipv4 waits for its lookup thread.
inline constexpr double SYSTEM_LOOKUP_SECONDS = 1.0;
// The lookup thread's name.
inline constexpr std::string_view SYSTEM_LOOKUP_THREAD = "vardeko-system-ipv4";
// The service port handed to the system resolver with the host.
inline constexpr int SYSTEM_LOOKUP_PORT = 443;
// Cloudflare's public resolver first, then Google's.
inline constexpr std::array<std::string_view, 2> PUBLIC_RESOLVERS = {"1.1.1.1", "8.8.8.8"};
inline constexpr int DNS_PORT = 53;
// The largest reply read; a longer datagram yields its first 512 bytes.
inline constexpr std::size_t DNS_RECEIVE_BYTES = 512;
// The limit of each send and receive of the raw query, in seconds.
inline constexpr double QUERY_SECONDS = 1.0;

inline constexpr std::string_view BAD_NAME_MESSAGE = "DNS name is empty or a label is too long";
inline constexpr std::string_view TRUNCATED_POINTER_MESSAGE = "truncated DNS name pointer";
inline constexpr std::string_view TRUNCATED_NAME_MESSAGE = "truncated DNS name";

// A DNS label holding a character outside ASCII.
class EncodingError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The address of `host` from the system resolver, else from the raw query;
// none when neither finds one. Errors of system_ipv4 and query_a pass on.
std::optional<std::string> resolve_ipv4(std::string_view host);

// The system resolver's first IPv4 address of `host`, looked up on a thread
// of its own. None when the lookup finds nothing, when it has not ended
// within SYSTEM_LOOKUP_SECONDS (it runs on, and until it ends every call
// answers none at once), or when an earlier lookup still runs. Another error
// of a lookup that ended in time is raised here, as is a failure to start
// the thread.
std::optional<std::string> system_ipv4(std::string_view host);

// getaddrinfo for `host`, port 443, IPv4, stream sockets: the first entry
// that is a valid dotted quad. A name-resolution failure gives none; a
// system failure of the resolver raises std::system_error.
std::optional<std::string> _system_ipv4_lookup(std::string_view host);

struct QueryOptions {
  double timeout = QUERY_SECONDS;  // seconds, for each send and each receive
};

// A DNS A query for `host` to each resolver in turn, with one random query
// id for both; the first address of the first acceptable reply (its id,
// a zero RCODE, not truncated, at least one A record). Socket failures and
// unusable replies move on to the next resolver; none when both fail. A host
// that cannot be encoded raises before anything is sent.
std::optional<std::string> query_a(std::string_view host, const QueryOptions& options = {});

// The query message: a 12-byte header (the id's low 16 bits, flags 0x0100,
// one question), the encoded name, then QTYPE 1 and QCLASS 1.
std::string build_query(std::string_view host, long long qid);

// The name as DNS labels: leading and trailing dots dropped, each label a
// length byte and its ASCII bytes, then a zero byte. ValueError
// BAD_NAME_MESSAGE for no label, an empty one or one over 63 characters;
// EncodingError for a label outside ASCII.
std::string _encode_name(std::string_view host);

// The addresses of the A records (class IN, four bytes of data) in the
// answer section, in order; empty for a malformed packet. Never raises.
std::vector<std::string> parse_a_addresses(std::string_view packet);

// The offset just past the name at `offset`: a zero byte ends it, a
// compression pointer ends it two bytes on without being followed. ValueError
// TRUNCATED_POINTER_MESSAGE or TRUNCATED_NAME_MESSAGE when the packet ends
// first.
std::size_t _skip_name(std::string_view packet, std::size_t offset);

// `value` when it is a canonical dotted quad (four ASCII decimal numbers of
// 0 to 255 without leading zeros), else none.
std::optional<std::string> ipv4_text(std::string_view value);

// --- tests ---------------------------------------------------------------------

// A resolver the raw query asks.
struct Resolver {
  std::string address{};
  int port = DNS_PORT;
};
// The resolvers in force: PUBLIC_RESOLVERS on port 53 unless a test set
// others.
std::vector<Resolver> _resolvers();

// Whether the most recent system lookup thread is still running.
bool _system_lookup_alive();

// Tests only: while the object lives, the raw query asks `resolvers` instead
// of the public ones, the system stage runs `system_lookup` in place of the
// system resolver, and system_ipv4 waits `system_wait` seconds.
struct LookupHooks {
  std::optional<std::vector<Resolver>> resolvers{};
  std::function<std::optional<std::string>(const std::string& host)> system_lookup{};
  std::optional<double> system_wait{};
};
class ScopedLookup {
 public:
  explicit ScopedLookup(LookupHooks hooks);
  ~ScopedLookup();
  ScopedLookup(const ScopedLookup&) = delete;
  ScopedLookup& operator=(const ScopedLookup&) = delete;

 private:
  LookupHooks saved_;
};

}  // namespace vardeko::netfallback
