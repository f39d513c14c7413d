#pragma once
// A small HTTP/1.1 client over libcurl: one kept-alive connection to one
// server, written to and read from one exchange at a time, with the failures
// told apart the way callers that retry need them (the HTTP exchange itself
// failed, or the socket underneath did).
//
// Nothing here follows a redirect, speaks anything but http and https, asks
// for a content coding, goes through a proxy, or sends a header the caller did
// not ask for besides "Accept-Encoding: identity". An https connection checks
// the server certificate against the trusted roots and the host name, which is
// also the TLS server name, even when the TCP connection goes to another
// address (connect_address).
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The first value of the header `name` (compared without regard to case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Response {
  int status = 0;
  std::string reason{};  // "" when the server sent none
  Headers headers{};
  std::string body{};

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// The HTTP exchange itself failed: no or a malformed status line, a server
// that closed the connection without answering, a body shorter than
// announced.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The socket underneath failed: a time-out, a failed name lookup, a refused,
// reset or unreachable connection, a TLS failure.
class SocketError : public std::runtime_error {
 public:
  enum class Kind { timeout, lookup, refused, reset, unreachable, tls, other };
  // `code`: the operating system's error number, 0 when there is none.
  SocketError(Kind kind, int code, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }

 private:
  Kind kind_;
  int code_;
};

// A failure that a connection reports with an underlying reason (its text and,
// when there is one, the reason as an error).
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(std::string reason, std::exception_ptr reason_error = nullptr)
      : std::runtime_error("<urlopen error " + reason + ">"),
        reason_(std::move(reason)),
        reason_error_(std::move(reason_error)) {}
  const std::string& reason() const { return reason_; }
  const std::exception_ptr& reason_error() const { return reason_error_; }

 private:
  std::string reason_;
  std::exception_ptr reason_error_;
};

// A response status of 400 or above. Its text is "HTTP Error <status>:
// <reason>"; the URL (which may hold a secret) is kept apart from it.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(std::string url, int status, std::string reason, Headers headers, std::string body);
  const std::string& url() const { return url_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  std::string url_;
  int status_;
  std::string reason_;
  Headers headers_;
  std::string body_;
};

// The parts of a URL. The host is lower-cased; none when the URL has none.
struct ParsedUrl {
  std::string scheme{};  // lower case
  std::optional<std::string> host{};
  std::optional<int> port{};  // none when absent or not a number from 0 to 65535
  std::string path{};
  std::string query{};
};
// Splits without judging: a text that is no URL gives empty parts.
ParsedUrl parse_url(std::string_view url);

enum class Scheme { http, https };

// One connection to one server, made unopened. It opens (name lookup, TCP
// connect, TLS handshake) when a request is written and it has no open
// socket, and stays open for the next request unless the server ends it.
class Connection {
 public:
  // `port` none: 80 for http, 443 for https. `timeout` none: no limit.
  Connection(Scheme scheme, std::string host, std::optional<int> port = std::nullopt,
             std::optional<double> timeout = std::nullopt);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Scheme scheme() const;
  const std::string& host() const;
  int port() const;
  // Bounds every blocking step of the next requests: the connect (with the
  // TLS handshake) and every stretch without progress while writing or
  // reading. May be changed between requests.
  std::optional<double> timeout() const;
  void set_timeout(std::optional<double> seconds);
  // A certificate authority file trusted besides the system's roots.
  void set_ca_file(std::filesystem::path file);
  // The address the TCP connection goes to instead of the host's.
  const std::optional<std::string>& connect_address() const;

  // One exchange: writes the request (the method, `target`, HTTP/1.1,
  // "Accept-Encoding: identity", `headers` in their order, then `body`) and
  // reads the whole response. A Host or Content-Length header of the caller
  // replaces the client's own. Throws ProtocolError or SocketError; a
  // response status of any value is returned, not thrown. Exchanges of
  // several threads on one connection run one after the other.
  virtual Response request(std::string_view method, std::string_view target, std::string_view body,
                   const Headers& headers);

  // Closes the socket, if any (after the exchange in progress, when one
  // runs); harmless without one. The next request opens a new one.
  void close();

  // The open socket, none until the connection opens and after it closed.
  std::optional<int> socket() const;
  // Called with each socket the connection opens, right after it is made.
  void set_socket_observer(std::function<void(int socket)> observer);

 protected:
  void set_connect_address(std::optional<std::string> address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a TLS handshake with `host` through `address`:`port` completes
// within `timeout` seconds with a certificate valid for `host`.
bool tls_handshake_ok(const std::string& host, const std::string& address, int port, double timeout);

// --- tests ------------------------------------------------------------------

// Tests only: while an object lives, a connection that would dial
// (`host`, `port`) dials (`to_host`, `to_port`) instead, keeping its host name
// for the Host header, TLS server name and certificate check; `ca_file`, when
// given, is trusted by every https connection.
struct TestRoute {
  std::string host{};
  int port = 0;
  std::string to_host{};
  int to_port = 0;
};
struct TestNetwork {
  std::vector<TestRoute> routes{};
  std::optional<std::filesystem::path> ca_file{};
};
class ScopedTestNetwork {
 public:
  explicit ScopedTestNetwork(TestNetwork network);
  ~ScopedTestNetwork();
  ScopedTestNetwork(const ScopedTestNetwork&) = delete;
  ScopedTestNetwork& operator=(const ScopedTestNetwork&) = delete;

 private:
  TestNetwork saved_;
};

}  // namespace platform::http
