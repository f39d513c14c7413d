#include "vardeko/netfallback/lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/threads.hpp"

namespace vardeko::netfallback {

namespace {

// What one system lookup and the call that started it share. The thread
// writes the outcome once; the call reads it only after `done`.
struct SystemLookup {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::optional<std::string> result{};
  std::exception_ptr error{};
};

std::mutex _system_lookup_lock;
std::shared_ptr<SystemLookup> _system_lookup;

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
LookupHooks& hooks() {
  static LookupHooks h;
  return h;
}

bool alive(const std::shared_ptr<SystemLookup>& lookup) {
  if (!lookup) return false;
  std::lock_guard lock(lookup->mutex);
  return !lookup->done;
}

unsigned byte_at(std::string_view packet, std::size_t offset) {
  if (offset >= packet.size()) throw ValueError("DNS packet too short");
  return static_cast<unsigned char>(packet[offset]);
}

unsigned u16_at(std::string_view packet, std::size_t offset) {
  return byte_at(packet, offset) << 8 | byte_at(packet, offset + 1);
}

void put_u16(std::string& out, unsigned value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// Code points of UTF-8 text (every byte that does not continue a sequence).
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

timeval timeval_of(double seconds) {
  // A limit of zero would mean none to the socket: the shortest wait stands
  // in for "do not wait".
  if (!(seconds > 0)) seconds = 1e-6;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(std::lround((seconds - static_cast<double>(tv.tv_sec)) * 1e6));
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One exchange with one resolver: the reply's bytes, or none after any
// failure of the socket (open, limits, send, receive, time-out).
std::optional<std::string> exchange(const Resolver& resolver, const std::string& query, double timeout) {
  Socket socket;
  if (socket.fd() < 0) return std::nullopt;
  const timeval limit = timeval_of(timeout);
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::nullopt;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(resolver.port));
  if (::inet_pton(AF_INET, resolver.address.c_str(), &to.sin_addr) != 1) return std::nullopt;
  // A connected datagram socket takes replies from the resolver's address and
  // port only: anything else that reaches the port is dropped unseen.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  if (::send(socket.fd(), query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
    return std::nullopt;
  }
  char reply[DNS_RECEIVE_BYTES];
  ssize_t received;
  do {
    received = ::recv(socket.fd(), reply, sizeof reply, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::nullopt;
  return std::string(reply, static_cast<std::size_t>(received));
}

}  // namespace

std::optional<std::string> resolve_ipv4(std::string_view host) {
  if (std::optional<std::string> found = system_ipv4(host); found && !found->empty()) return found;
  return query_a(host);
}

std::optional<std::string> system_ipv4(std::string_view host) {
  std::shared_ptr<SystemLookup> lookup;
  double wait = SYSTEM_LOOKUP_SECONDS;
  {
    std::lock_guard lock(_system_lookup_lock);
    if (alive(_system_lookup)) return std::nullopt;
    std::function<std::optional<std::string>(const std::string&)> resolve;
    {
      std::lock_guard hooks_lock(hooks_mutex());
      resolve = hooks().system_lookup;
      if (hooks().system_wait) wait = *hooks().system_wait;
    }
    if (!resolve) resolve = [](const std::string& name) { return _system_ipv4_lookup(name); };
    lookup = std::make_shared<SystemLookup>();
    // The resolver cannot be interrupted: a lookup that overruns the wait
    // finishes on its own, detached, and nobody reads what it finds.
    std::thread thread([lookup, resolve = std::move(resolve), name = std::string(host)] {
      platform::threads::set_current_thread_name(SYSTEM_LOOKUP_THREAD);
      std::optional<std::string> result;
      std::exception_ptr error;
      try {
        result = resolve(name);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard done_lock(lookup->mutex);
      lookup->result = std::move(result);
      lookup->error = error;
      lookup->done = true;
      lookup->ended.notify_all();
    });
    _system_lookup = lookup;
    thread.detach();
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->ended.wait_for(lock, std::chrono::duration<double>(wait), [&] { return lookup->done; })) {
    return std::nullopt;
  }
  if (lookup->error) std::rethrow_exception(lookup->error);
  return lookup->result;
}

std::optional<std::string> _system_ipv4_lookup(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string port = std::to_string(SYSTEM_LOOKUP_PORT);
  const int status = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
  if (status == EAI_SYSTEM) {
    throw std::system_error(errno, std::generic_category(), "getaddrinfo");
  }
  if (status != 0) return std::nullopt;  // the name did not resolve
  std::optional<std::string> address;
  for (const addrinfo* entry = found; entry && !address; entry = entry->ai_next) {
    std::string text;
    if (entry->ai_addr && entry->ai_addr->sa_family == AF_INET) {
      char buffer[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) text = buffer;
    }
    address = ipv4_text(text);
  }
  ::freeaddrinfo(found);
  return address;
}

std::optional<std::string> query_a(std::string_view host, const QueryOptions& options) {
  static thread_local std::mt19937 random{std::random_device{}()};
  const unsigned qid = std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random);
  const std::string query = build_query(host, qid);
  for (const Resolver& resolver : _resolvers()) {
    const std::optional<std::string> reply = exchange(resolver, query, options.timeout);
    if (!reply || reply->size() < 4) continue;
    const unsigned flags = u16_at(*reply, 2);
    if (u16_at(*reply, 0) != qid || (flags & 0x000F) != 0 || (flags & 0x0200) != 0) continue;
    std::vector<std::string> addresses = parse_a_addresses(*reply);
    if (!addresses.empty()) return addresses.front();
  }
  return std::nullopt;
}

std::string build_query(std::string_view host, long long qid) {
  const std::string name = _encode_name(host);
  std::string message;
  put_u16(message, static_cast<unsigned>(static_cast<unsigned long long>(qid) & 0xFFFF));
  put_u16(message, 0x0100);  // a standard query, recursion desired
  put_u16(message, 1);       // one question
  put_u16(message, 0);
  put_u16(message, 0);
  put_u16(message, 0);
  message += name;
  put_u16(message, 1);  // A
  put_u16(message, 1);  // IN
  return message;
}

std::string _encode_name(std::string_view host) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::string_view label : labels) {
    if (label.empty() || characters(label) > 63) throw ValueError(std::string(BAD_NAME_MESSAGE));
  }
  std::string encoded;
  for (std::string_view label : labels) {
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        throw EncodingError("'ascii' codec can't encode a character of the DNS label");
      }
    }
    encoded += static_cast<char>(label.size());
    encoded += label;
  }
  encoded += '\0';
  return encoded;
}

std::vector<std::string> parse_a_addresses(std::string_view packet) {
  if (packet.size() < 12) return {};
  std::vector<std::string> addresses;
  try {
    const unsigned questions = u16_at(packet, 4);
    const unsigned answers = u16_at(packet, 6);
    std::size_t offset = 12;
    for (unsigned i = 0; i < questions; ++i) offset = _skip_name(packet, offset) + 4;
    for (unsigned i = 0; i < answers; ++i) {
      offset = _skip_name(packet, offset);
      if (offset + 10 > packet.size()) return addresses;
      const unsigned type = u16_at(packet, offset);
      const unsigned klass = u16_at(packet, offset + 2);
      const unsigned length = u16_at(packet, offset + 8);
      offset += 10;
      const std::string_view data = packet.substr(offset, length);
      offset += length;
      if (type == 1 && klass == 1 && data.size() == 4) {
        const auto part = [&](std::size_t i) { return std::to_string(static_cast<unsigned char>(data[i])); };
        if (auto text = ipv4_text(part(0) + "." + part(1) + "." + part(2) + "." + part(3))) {
          addresses.push_back(std::move(*text));
        }
      }
    }
  } catch (const ValueError&) {
    return {};
  }
  return addresses;
}

std::size_t _skip_name(std::string_view packet, std::size_t offset) {
  while (offset < packet.size()) {
    const unsigned value = static_cast<unsigned char>(packet[offset]);
    if (value == 0) return offset + 1;
    if ((value & 0xC0) == 0xC0) {
      if (offset + 1 >= packet.size()) throw ValueError(std::string(TRUNCATED_POINTER_MESSAGE));
      return offset + 2;
    }
    offset += 1 + value;
  }
  throw ValueError(std::string(TRUNCATED_NAME_MESSAGE));
}

std::optional<std::string> ipv4_text(std::string_view value) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = value.find('.', start);
    parts.push_back(value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  std::string text;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    const int number = std::stoi(std::string(part));
    if (number > 255) return std::nullopt;
    if (!text.empty()) text += '.';
    text += std::to_string(number);
  }
  return text;
}

std::vector<Resolver> _resolvers() {
  {
    std::lock_guard lock(hooks_mutex());
    if (hooks().resolvers) return *hooks().resolvers;
  }
  std::vector<Resolver> resolvers;
  for (std::string_view address : PUBLIC_RESOLVERS) resolvers.push_back({.address = std::string(address)});
  return resolvers;
}

bool _system_lookup_alive() {
  std::lock_guard lock(_system_lookup_lock);
  return alive(_system_lookup);
}

ScopedLookup::ScopedLookup(LookupHooks hooks_in) {
  std::lock_guard lock(hooks_mutex());
  saved_ = std::exchange(hooks(), std::move(hooks_in));
}

ScopedLookup::~ScopedLookup() {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(saved_);
}

}  // namespace vardeko::netfallback
