#include "platform/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "platform/unicode.hpp"

namespace platform::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// --- the test seam ---

std::mutex& test_network_mutex() {
  static std::mutex mutex;
  return mutex;
}
TestNetwork& test_network() {
  static TestNetwork network;
  return network;
}
TestNetwork current_test_network() {
  std::lock_guard lock(test_network_mutex());
  return test_network();
}

// Where a connection to (host, port), or to `address` in its place, dials.
std::pair<std::string, int> dial_target(const TestNetwork& network, const std::string& host, int port,
                                        const std::optional<std::string>& address) {
  std::pair<std::string, int> dial{address.value_or(host), port};
  for (const TestRoute& route : network.routes) {
    if (route.host == dial.first && route.port == dial.second) return {route.to_host, route.to_port};
  }
  return dial;
}

// Owns a curl header list.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw std::bad_alloc();
    list = grown;
  }
};

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpStatusError::HttpStatusError(std::string url, int status, std::string reason, Headers headers, std::string body)
    : std::runtime_error("HTTP Error " + std::to_string(status) + ": " + reason),
      url_(std::move(url)),
      status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

ParsedUrl parse_url(std::string_view url) {
  ParsedUrl parsed;
  std::size_t colon = url.find(':');
  std::size_t stop = url.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop) && colon > 0) {
    parsed.scheme = platform::unicode::lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    std::size_t end = url.find_first_of("/?");
    std::string_view authority = url.substr(0, end);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    if (authority.starts_with('[')) {
      std::size_t close = authority.find(']');
      host = close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
      if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
        port_text = authority.substr(close + 2);
      }
    } else if (std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    if (!host.empty()) parsed.host = platform::unicode::lower(host);
    if (port_text && !port_text->empty() && port_text->size() <= 5 &&
        port_text->find_first_not_of("0123456789") == std::string_view::npos) {
      int port = std::stoi(std::string(*port_text));
      if (port <= 65535) parsed.port = port;
    }
  }
  std::size_t question = url.find('?');
  parsed.path = std::string(url.substr(0, question));
  if (question != std::string_view::npos) parsed.query = std::string(url.substr(question + 1));
  return parsed;
}

// --- Connection ---------------------------------------------------------------

struct Connection::Impl {
  Scheme scheme;
  std::string host;
  int port;
  std::optional<double> timeout;
  std::optional<std::string> connect_address;
  std::optional<std::filesystem::path> ca_file;

  std::mutex busy;                       // one exchange at a time
  std::atomic<bool> close_pending{false};  // close() came during an exchange
  CURL* easy = nullptr;                  // holds the open connection between exchanges

  mutable std::mutex socket_mutex;
  std::optional<int> socket;
  std::function<void(int)> observer;

  // The exchange in progress.
  Response response;
  bool response_started = false;
  bool request_sent = false;   // the request head went out
  // The socket time-out: the longest stretch without a byte going either way.
  std::optional<double> idle_limit;
  std::chrono::steady_clock::time_point last_progress{};
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool timed_out = false;
  bool resend_refused = false;  // curl wanted to send it again on a new connection
  char error_text[CURL_ERROR_SIZE] = {};

  void cleanup() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
  }

  static curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(data);
    // A kept connection that died after the request went out makes curl send
    // the request again on a new one. The request may have been acted on
    // (a message sent), so no exchange is ever repeated here: the caller
    // decides.
    if (self->request_sent) {
      self->resend_refused = true;
      return CURL_SOCKET_BAD;
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    std::function<void(int)> observer;
    {
      std::lock_guard lock(self->socket_mutex);
      self->socket = fd;
      observer = self->observer;
    }
    if (observer) observer(fd);
    return fd;
  }

  static int close_socket(void* data, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->socket_mutex);
      if (self->socket == fd) self->socket.reset();
    }
    return ::close(fd);
  }

  void progressed() { last_progress = std::chrono::steady_clock::now(); }

  static int on_progress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<Impl*>(data);
    if (down != self->last_down || up != self->last_up) {
      self->last_down = down;
      self->last_up = up;
      self->progressed();
      return 0;
    }
    if (!self->idle_limit) return 0;
    std::chrono::duration<double> idle = std::chrono::steady_clock::now() - self->last_progress;
    if (idle.count() < *self->idle_limit) return 0;
    self->timed_out = true;
    return 1;  // ends the transfer
  }

  static int on_debug(CURL*, curl_infotype type, char*, std::size_t, void* data) {
    if (type == CURLINFO_HEADER_OUT) static_cast<Impl*>(data)->request_sent = true;
    return 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->progressed();
    self->response.body.append(data, size * count);
    return size * count;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * count);
    self->progressed();
    self->response_started = true;
    if (line.starts_with("HTTP/")) {
      // A new status line (an interim 1xx response came first): start over.
      self->response.headers.clear();
      self->response.body.clear();
      std::size_t space = line.find(' ');
      std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      std::size_t code_end = rest.find(' ');
      std::string code = trim(rest.substr(0, code_end));
      self->response.status = code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos
                                  ? std::stoi(code)
                                  : 0;
      self->response.reason = code_end == std::string_view::npos ? std::string() : trim(rest.substr(code_end + 1));
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  std::string message(CURLcode code) const {
    return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  }

  [[noreturn]] void fail(CURLcode code) {
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    const int errnum = static_cast<int>(os_error);
    const std::string text = message(code);
    using Kind = SocketError::Kind;
    if (resend_refused) throw ProtocolError("Remote end closed connection without response");
    if (timed_out) throw SocketError(Kind::timeout, ETIMEDOUT, "timed out");
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        // The connect (with the TLS handshake) took longer than the
        // socket time-out.
        throw SocketError(Kind::timeout, ETIMEDOUT, "timed out");
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        throw SocketError(Kind::lookup, 0, text);
      case CURLE_COULDNT_CONNECT:
        if (errnum == ECONNREFUSED) throw SocketError(Kind::refused, errnum, text);
        if (errnum == ENETUNREACH || errnum == EHOSTUNREACH) throw SocketError(Kind::unreachable, errnum, text);
        throw SocketError(Kind::other, errnum, text);
      case CURLE_GOT_NOTHING:
        throw ProtocolError("Remote end closed connection without response");
      case CURLE_RECV_ERROR:
        // The request went out and the server hung up before a single byte
        // of an answer: the exchange failed, whatever the socket said.
        if (!response_started) throw ProtocolError("Remote end closed connection without response");
        throw SocketError(Kind::reset, errnum ? errnum : ECONNRESET, text);
      case CURLE_SEND_ERROR:
        throw SocketError(Kind::reset, errnum ? errnum : EPIPE, text);
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_PARTIAL_FILE:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_HTTP_RETURNED_ERROR:
        throw ProtocolError(text);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_USE_SSL_FAILED:
        throw SocketError(Kind::tls, errnum, text);
      default:
        throw SocketError(Kind::other, errnum, text);
    }
  }
};

Connection::Connection(Scheme scheme, std::string host, std::optional<int> port, std::optional<double> timeout)
    : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->scheme = scheme;
  impl_->host = std::move(host);
  impl_->port = port.value_or(scheme == Scheme::https ? 443 : 80);
  impl_->timeout = timeout;
}

Connection::~Connection() {
  std::lock_guard lock(impl_->busy);
  impl_->cleanup();
}

Scheme Connection::scheme() const { return impl_->scheme; }
const std::string& Connection::host() const { return impl_->host; }
int Connection::port() const { return impl_->port; }
std::optional<double> Connection::timeout() const { return impl_->timeout; }
void Connection::set_timeout(std::optional<double> seconds) { impl_->timeout = seconds; }
void Connection::set_ca_file(std::filesystem::path file) { impl_->ca_file = std::move(file); }
const std::optional<std::string>& Connection::connect_address() const { return impl_->connect_address; }
void Connection::set_connect_address(std::optional<std::string> address) {
  impl_->connect_address = std::move(address);
}

std::optional<int> Connection::socket() const {
  std::lock_guard lock(impl_->socket_mutex);
  return impl_->socket;
}

void Connection::set_socket_observer(std::function<void(int)> observer) {
  std::lock_guard lock(impl_->socket_mutex);
  impl_->observer = std::move(observer);
}

void Connection::close() {
  std::unique_lock lock(impl_->busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    impl_->close_pending = true;
    return;
  }
  impl_->cleanup();
}

Response Connection::request(std::string_view method, std::string_view target, std::string_view body,
                             const Headers& headers) {
  Impl& c = *impl_;
  std::lock_guard lock(c.busy);
  if (c.close_pending.exchange(false)) c.cleanup();
  if (!c.easy) {
    c.easy = curl_easy_init();
    if (!c.easy) throw SocketError(SocketError::Kind::other, 0, "cannot make an HTTP connection");
  }
  CURL* easy = c.easy;
  // Options go back to their defaults; the open connection stays.
  curl_easy_reset(easy);
  c.response = Response{};
  c.response_started = false;
  c.request_sent = false;
  c.resend_refused = false;
  c.timed_out = false;
  c.last_down = c.last_up = 0;
  c.idle_limit = c.timeout;
  c.progressed();
  c.error_text[0] = '\0';

  const TestNetwork network = current_test_network();
  const bool https = c.scheme == Scheme::https;
  const std::string url = std::string(https ? "https://" : "http://") + bracketed(c.host) + ":" +
                          std::to_string(c.port) + std::string(target);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, c.error_text);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &c);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &c);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Impl::on_debug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &c);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);  // only to learn when the request head went out

  HeaderList connect_to;
  auto [dial_host, dial_port] = dial_target(network, c.host, c.port, c.connect_address);
  if (dial_host != c.host || dial_port != c.port) {
    connect_to.add(bracketed(c.host) + ":" + std::to_string(c.port) + ":" + bracketed(dial_host) + ":" +
                   std::to_string(dial_port));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
  }
  const std::optional<std::filesystem::path> ca = c.ca_file ? c.ca_file : network.ca_file;
  const std::string ca_text = ca ? ca->string() : std::string();
  if (https && ca) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_text.c_str());

  const std::string method_text(method);
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  HeaderList lines;
  lines.add("Accept-Encoding: identity");
  for (const auto& [name, value] : headers) lines.add(value.empty() ? name + ";" : name + ": " + value);
  // Headers curl would add on its own unless told not to.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!find_header(headers, name)) lines.add(std::string(name) + ":");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.list);

  if (c.timeout) {
    const double seconds = std::max(*c.timeout, 0.001);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(seconds * 1000)));
  }
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &c);

  CURLcode code = curl_easy_perform(easy);
  // Nothing set for this exchange may outlive it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
  if (code != CURLE_OK) {
    try {
      c.fail(code);
    } catch (...) {
      if (c.close_pending.exchange(false)) c.cleanup();
      throw;
    }
  }
  if (c.close_pending.exchange(false)) c.cleanup();
  return std::move(c.response);
}

bool tls_handshake_ok(const std::string& host, const std::string& address, int port, double timeout) {
  global_init();
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  const TestNetwork network = current_test_network();
  auto [dial_host, dial_port] = dial_target(network, host, port, address);
  const std::string url = "https://" + bracketed(host) + ":" + std::to_string(port) + "/";
  HeaderList connect_to;
  connect_to.add(bracketed(host) + ":" + std::to_string(port) + ":" + bracketed(dial_host) + ":" +
                 std::to_string(dial_port));
  const std::string ca_text = network.ca_file ? network.ca_file->string() : std::string();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
  if (network.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_text.c_str());
  const long ms = static_cast<long>(std::ceil(std::max(timeout, 0.001) * 1000));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
  const bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  return ok;
}

ScopedTestNetwork::ScopedTestNetwork(TestNetwork network) {
  std::lock_guard lock(test_network_mutex());
  saved_ = std::exchange(test_network(), std::move(network));
}

ScopedTestNetwork::~ScopedTestNetwork() {
  std::lock_guard lock(test_network_mutex());
  test_network() = std::move(saved_);
}

}  // namespace platform::http
