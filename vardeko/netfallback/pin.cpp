#include "vardeko/netfallback/pin.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/http.hpp"
#include "platform/unicode.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/netfallback/lookup.hpp"

namespace vardeko::netfallback {

namespace {

struct Pin {
  std::string address;
  double until;
};

// The module state; `_lock` guards every other member and is never held
// across a lookup, a network exchange or a wait.
struct State {
  std::mutex _lock;
  std::map<long long, int> _streaks{};
  std::optional<Pin> _pin{};
  bool _pin_logged = false;
  std::optional<double> _last_probe{};
  bool _probing = false;
  std::vector<std::string> _lines{};
};

State& state() {
  static State s;
  return s;
}

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
TestHooks& hooks() {
  static TestHooks h;
  return h;
}
// The clock of the hooks, read without a lock: monotonic() runs under _lock.
std::atomic<const platform::Clock*> hooked_clock{nullptr};

// The caller holds _lock.
void _emit(State& s, std::string_view line) { s._lines.emplace_back(line); }

// The caller holds _lock.
void _start_probe(State& s, double now) {
  s._probing = true;
  s._last_probe = now;
}

// The caller holds _lock. A probe that confirms the address in force keeps
// its end time; any other success arms a fresh pin.
void _arm_pin(State& s, const std::string& ip, double now) {
  const double until = now + static_cast<double>(config::transport().IPV4_PIN_SECONDS);
  if (s._pin && s._pin->address == ip && now < s._pin->until) return;
  s._pin = Pin{ip, until};
  if (!s._pin_logged) {
    _emit(s, PIN_LINE);
    s._pin_logged = true;
  }
}

std::optional<std::string> lookup(const std::string& host) {
  std::function<std::optional<std::string>(const std::string&)> resolve;
  {
    std::lock_guard lock(hooks_mutex());
    resolve = hooks().resolve;
  }
  return resolve ? resolve(host) : resolve_ipv4(host);
}

bool check(const std::string& ip, const std::string& host) {
  std::function<bool(const std::string&, const std::string&, double)> probe;
  {
    std::lock_guard lock(hooks_mutex());
    probe = hooks().probe;
  }
  return probe ? probe(ip, host, PROBE_SECONDS) : probe_ipv4(ip, host);
}

void _finish_probe() {
  State& s = state();
  const std::string host(HOST);
  std::optional<std::string> ip;
  bool ok = false;
  try {
    ip = lookup(host);
    if (ip && !ip->empty()) ok = check(*ip, host);
  } catch (...) {
    std::lock_guard lock(s._lock);
    s._probing = false;
    throw;
  }
  std::lock_guard lock(s._lock);
  s._probing = false;
  if (ok) _arm_pin(s, *ip, monotonic());
}

// The cause an error was raised from (the error it nests), or none.
const std::exception* cause_of(const std::exception& error) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return nullptr;
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& cause) {
    return &cause;  // the object the exception pointer keeps alive
  } catch (...) {
  }
  return nullptr;
}

// The lower-level error that a transport error wraps, or none.
const std::exception* reason_of(const std::exception& error) {
  const auto* transport = dynamic_cast<const platform::http::TransportError*>(&error);
  if (!transport || !transport->reason_error()) return nullptr;
  try {
    std::rethrow_exception(transport->reason_error());
  } catch (const std::exception& reason) {
    return &reason;
  } catch (...) {
  }
  return nullptr;
}

// The errno an operating-system error carries, 0 when it carries none.
int errno_of(const std::exception& error) {
  if (const auto* socket = dynamic_cast<const platform::http::SocketError*>(&error)) return socket->code();
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = system->code().category();
    if (category == std::generic_category() || category == std::system_category()) return system->code().value();
  }
  return 0;
}

bool is_socket_kind(const std::exception& error, platform::http::SocketError::Kind kind) {
  const auto* socket = dynamic_cast<const platform::http::SocketError*>(&error);
  return socket && socket->kind() == kind;
}

}  // namespace

std::set<int> _connect_errnos() {
  static const std::map<std::string_view, int> known = {
#ifdef ECONNREFUSED
      {"ECONNREFUSED", ECONNREFUSED},
#endif
#ifdef ENETUNREACH
      {"ENETUNREACH", ENETUNREACH},
#endif
#ifdef EHOSTUNREACH
      {"EHOSTUNREACH", EHOSTUNREACH},
#endif
#ifdef EADDRNOTAVAIL
      {"EADDRNOTAVAIL", EADDRNOTAVAIL},
#endif
#ifdef EAFNOSUPPORT
      {"EAFNOSUPPORT", EAFNOSUPPORT},
#endif
#ifdef ECONNABORTED
      {"ECONNABORTED", ECONNABORTED},
#endif
  };
  std::set<int> numbers;
  for (std::string_view name : _CONNECT_ERRNO_NAMES) {
    if (auto it = known.find(name); it != known.end()) numbers.insert(it->second);
  }
  return numbers;
}

const std::set<int>& _CONNECT_ERRNOS() {
  static const std::set<int> numbers = _connect_errnos();
  return numbers;
}

double monotonic() {
  const platform::Clock* clock = hooked_clock.load();
  return clock ? clock->monotonic() : platform::real_clock().monotonic();
}

std::vector<const std::exception*> _chain(const std::exception& exc) {
  std::vector<const std::exception*> walk;
  std::set<const std::exception*> seen;
  const std::exception* current = &exc;
  while (current && !seen.contains(current) && seen.size() < 8) {
    seen.insert(current);
    walk.push_back(current);
    if (const std::exception* reason = reason_of(*current); reason && !seen.contains(reason)) walk.push_back(reason);
    const std::exception* next = cause_of(*current);
    current = next == current ? nullptr : next;
  }
  return walk;
}

bool _is_timeout(const std::exception& exc) {
  if (is_socket_kind(exc, platform::http::SocketError::Kind::timeout)) return true;
  if (dynamic_cast<const TimeoutError*>(&exc) || errno_of(exc) == ETIMEDOUT) return true;
  const std::string text = platform::unicode::lower(exc.what());
  return text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
}

bool is_connect_failure(const std::exception& exc) {
  using Kind = platform::http::SocketError::Kind;
  const std::vector<const std::exception*> walk = _chain(exc);
  for (const std::exception* error : walk) {
    if (_is_timeout(*error)) return false;
  }
  for (const std::exception* error : walk) {
    if (is_socket_kind(*error, Kind::lookup) || is_socket_kind(*error, Kind::refused)) return true;
    if (const int code = errno_of(*error); code != 0 && _CONNECT_ERRNOS().contains(code)) return true;
  }
  return false;
}

void note_connect_failure(long long bot_id, const std::exception& exc) {
  if (!is_connect_failure(exc)) return;
  State& s = state();
  {
    std::lock_guard lock(s._lock);
    const int streak = ++s._streaks[bot_id];
    if (streak < config::transport().CONNECT_FAIL_LIMIT) return;
    if (s._probing) return;
    const double now = monotonic();
    if (s._last_probe && now - *s._last_probe < PROBE_GAP_SECONDS) return;
    _start_probe(s, now);
  }
  _finish_probe();
}

void note_success(long long bot_id) {
  State& s = state();
  std::lock_guard lock(s._lock);
  s._streaks[bot_id] = 0;
}

std::optional<std::string> address_for(std::string_view host) {
  if (host != HOST) return std::nullopt;
  State& s = state();
  std::lock_guard lock(s._lock);
  if (!s._pin) return std::nullopt;
  if (monotonic() >= s._pin->until) {
    s._pin.reset();
    if (s._pin_logged) {
      _emit(s, END_LINE);
      s._pin_logged = false;
    }
    return std::nullopt;
  }
  return s._pin->address;
}

std::vector<std::string> take_lines() {
  State& s = state();
  std::lock_guard lock(s._lock);
  return std::exchange(s._lines, {});
}

void reset() {
  State& s = state();
  std::lock_guard lock(s._lock);
  s._streaks.clear();
  s._lines.clear();
  s._pin.reset();
  s._last_probe.reset();
  s._pin_logged = false;
  s._probing = false;
}

bool probe_ipv4(const std::string& ip, const std::string& host, const ProbeOptions& options) {
  return platform::http::tls_handshake_ok(host, ip, 443, options.timeout);
}

int _streak(long long bot_id) {
  State& s = state();
  std::lock_guard lock(s._lock);
  auto it = s._streaks.find(bot_id);
  return it == s._streaks.end() ? 0 : it->second;
}

ScopedNetfallback::ScopedNetfallback(TestHooks hooks_in) {
  {
    std::lock_guard lock(hooks_mutex());
    hooks() = std::move(hooks_in);
    if (!hooks().resolve) {
      hooks().resolve = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    }
    hooked_clock = hooks().clock;
  }
  reset();
}

ScopedNetfallback::~ScopedNetfallback() {
  {
    std::lock_guard lock(hooks_mutex());
    hooks() = {};
    hooked_clock = nullptr;
  }
  reset();
}

void ScopedNetfallback::arm_pin(const std::string& address) {
  State& s = state();
  std::lock_guard lock(s._lock);
  _arm_pin(s, address, monotonic());
}

}  // namespace vardeko::netfallback
