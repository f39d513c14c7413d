#include "vardeko/netfallback.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/http.hpp"
#include "vardeko/config/transport.hpp"

namespace vardeko::netfallback {

namespace {

struct State {
  std::mutex mutex;
  std::map<long long, int> failures;
  std::optional<std::string> pin;
  double pin_until = 0;
  bool announced = false;
  bool probing = false;
  std::optional<double> last_probe;
  std::vector<std::string> lines;
  TestHooks hooks;
};

State& state() {
  static State s;
  return s;
}

const platform::Clock& clock_of(const State& s) { return s.hooks.clock ? *s.hooks.clock : platform::real_clock(); }

// Must hold the lock.
void arm_locked(State& s, const std::string& address) {
  s.pin = address;
  s.pin_until = clock_of(s).monotonic() + static_cast<double>(config::transport().IPV4_PIN_SECONDS);
  if (!s.announced) {
    s.lines.emplace_back(PINNED_LINE);
    s.announced = true;
  }
}

void reset(TestHooks hooks) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.failures.clear();
  s.pin.reset();
  s.pin_until = 0;
  s.announced = false;
  s.probing = false;
  s.last_probe.reset();
  s.lines.clear();
  s.hooks = std::move(hooks);
}

// Visits `error` and every error nested in it or given as its reason.
void visit_chain(const std::exception& error, const std::function<void(const std::exception&)>& visit,
                 int depth = 0) {
  if (depth > 32) return;
  visit(error);
  if (const auto* transport = dynamic_cast<const platform::http::TransportError*>(&error)) {
    if (transport->reason_error()) {
      try {
        std::rethrow_exception(transport->reason_error());
      } catch (const std::exception& reason) {
        visit_chain(reason, visit, depth + 1);
      } catch (...) {
      }
    }
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    visit_chain(cause, visit, depth + 1);
  } catch (...) {
  }
}

std::optional<std::string> system_lookup() {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> address;
  };
  auto shared = std::make_shared<Shared>();
  // The resolver cannot be interrupted; a lookup that overruns finishes on
  // its own in the background.
  std::thread([shared] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::optional<std::string> address;
    if (::getaddrinfo(std::string(HOST).c_str(), "443", &hints, &found) == 0) {
      for (addrinfo* a = found; a && !address; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
      }
      ::freeaddrinfo(found);
    }
    std::lock_guard lock(shared->mutex);
    shared->address = address;
    shared->done = true;
    shared->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  shared->done_cv.wait_for(lock, std::chrono::duration<double>(SYSTEM_LOOKUP_SECONDS), [&] { return shared->done; });
  return shared->done ? shared->address : std::nullopt;
}

std::optional<std::string> resolver_lookup(std::string_view resolver) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  std::optional<std::string> address;
  if (::inet_pton(AF_INET, std::string(resolver).c_str(), &to.sin_addr) == 1) {
    std::uint16_t id = static_cast<std::uint16_t>(std::random_device{}());
    std::string query = _dns_query(id, HOST);
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(query.size())) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(SYSTEM_LOOKUP_SECONDS * 1000)) > 0) {
        char reply[1500];
        ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n > 0) {
          auto records = _dns_a_records(std::string_view(reply, static_cast<std::size_t>(n)), id);
          if (!records.empty()) address = records.front();
        }
      }
    }
  }
  ::close(fd);
  return address;
}

}  // namespace

std::optional<std::string> address_for(std::string_view host) {
  if (host != HOST) return std::nullopt;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.pin) return std::nullopt;
  if (clock_of(s).monotonic() >= s.pin_until) {
    s.pin.reset();
    if (s.announced) {
      s.lines.emplace_back(UNPINNED_LINE);
      s.announced = false;
    }
    return std::nullopt;
  }
  return s.pin;
}

bool _counts_as_connect_failure(const std::exception& exc) {
  using Kind = platform::http::SocketError::Kind;
  bool counted = false;
  bool timeout = false;
  visit_chain(exc, [&](const std::exception& error) {
    const auto* socket = dynamic_cast<const platform::http::SocketError*>(&error);
    if (!socket) return;
    if (socket->kind() == Kind::timeout || socket->code() == ETIMEDOUT) timeout = true;
    if (socket->kind() == Kind::lookup) counted = true;
    switch (socket->code()) {
      case ECONNREFUSED:
      case ENETUNREACH:
      case EHOSTUNREACH:
      case EADDRNOTAVAIL:
      case EAFNOSUPPORT:
      case ECONNABORTED:
        counted = true;
        break;
      default:
        break;
    }
  });
  return counted && !timeout;
}

void note_connect_failure(long long bot_id, const std::exception& exc) {
  if (!_counts_as_connect_failure(exc)) return;
  State& s = state();
  std::function<std::optional<std::string>()> probe;
  {
    std::lock_guard lock(s.mutex);
    int count = ++s.failures[bot_id];
    const double now = clock_of(s).monotonic();
    if (count < config::transport().CONNECT_FAIL_LIMIT || s.probing) return;
    if (s.last_probe && now - *s.last_probe < PROBE_GAP_SECONDS) return;
    s.probing = true;
    s.last_probe = now;
    probe = s.hooks.probe ? s.hooks.probe : _probe;
  }
  std::optional<std::string> address;
  try {
    address = probe();
  } catch (...) {
    // A probe that fails finds nothing; the failure itself is the caller's.
  }
  std::lock_guard lock(s.mutex);
  s.probing = false;
  if (address) arm_locked(s, *address);
}

void note_success(long long bot_id) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.failures[bot_id] = 0;
}

std::vector<std::string> take_lines() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.lines, {});
}

std::optional<std::string> _probe() {
  std::optional<std::string> address = system_lookup();
  for (std::string_view resolver : PUBLIC_RESOLVERS) {
    if (address) break;
    address = resolver_lookup(resolver);
  }
  if (!address) return std::nullopt;
  if (!platform::http::tls_handshake_ok(std::string(HOST), *address, 443, PROBE_SECONDS)) return std::nullopt;
  return address;
}

std::string _dns_query(std::uint16_t id, std::string_view host) {
  std::string packet;
  packet += static_cast<char>(id >> 8);
  packet += static_cast<char>(id & 0xFF);
  packet += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label.empty()) {
      packet += static_cast<char>(label.size());
      packet += label;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  packet += std::string("\x00\x00\x01\x00\x01", 5);  // end of name, type A, class IN
  return packet;
}

std::vector<std::string> _dns_a_records(std::string_view reply, std::uint16_t id) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(reply[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<unsigned>(byte(i) << 8 | byte(i + 1)); };
  std::vector<std::string> found;
  if (reply.size() < 12 || u16(0) != id || !(byte(2) & 0x80) || (byte(3) & 0x0F) != 0) return found;
  const unsigned questions = u16(4);
  const unsigned answers = u16(6);
  std::size_t pos = 12;
  // Moves past one name (labels, ending in a zero or a compression pointer).
  auto skip_name = [&]() -> bool {
    while (pos < reply.size()) {
      unsigned length = byte(pos);
      if (length == 0) {
        ++pos;
        return true;
      }
      if ((length & 0xC0) == 0xC0) {
        pos += 2;
        return pos <= reply.size();
      }
      pos += 1 + length;
    }
    return false;
  };
  for (unsigned q = 0; q < questions; ++q) {
    if (!skip_name() || pos + 4 > reply.size()) return {};
    pos += 4;
  }
  for (unsigned a = 0; a < answers; ++a) {
    if (!skip_name() || pos + 10 > reply.size()) return found;
    unsigned type = u16(pos);
    unsigned klass = u16(pos + 2);
    unsigned length = u16(pos + 8);
    pos += 10;
    if (pos + length > reply.size()) return found;
    if (type == 1 && klass == 1 && length == 4) {
      found.push_back(std::to_string(byte(pos)) + "." + std::to_string(byte(pos + 1)) + "." +
                      std::to_string(byte(pos + 2)) + "." + std::to_string(byte(pos + 3)));
    }
    pos += length;
  }
  return found;
}

int _failure_count(long long bot_id) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.failures.find(bot_id);
  return it == s.failures.end() ? 0 : it->second;
}

ScopedNetfallback::ScopedNetfallback(TestHooks hooks) { reset(std::move(hooks)); }
ScopedNetfallback::~ScopedNetfallback() { reset({}); }

void ScopedNetfallback::arm_pin(const std::string& address) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  arm_locked(s, address);
}

}  // namespace vardeko::netfallback
