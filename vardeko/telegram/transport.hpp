#pragma once
// What the Telegram client sends requests through: the connections it makes
// (by name, pinned to an IPv4 address, plain HTTP to a local Bot API server),
// the prepared request, the body of a good answer, and the watchdog of a
// streamed download.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http.hpp"

namespace vardeko::telegram {

// Field names and values in their order, values as text (integers in
// decimal).
using FormFields = std::vector<std::pair<std::string, std::string>>;

// `fields` form-encoded (application/x-www-form-urlencoded, UTF-8): letters,
// digits and "-._~" as they are, a space as "+", every other byte as "%XX"
// (upper-case hexadecimal), pairs joined by "&".
std::string _form_encode(const FormFields& fields);

// A request ready to send: the full URL (with the token in its path), the
// method ("POST" when empty), the body and the caller's own headers.
struct PreparedRequest {
  std::string url{};
  std::string method{"POST"};
  std::string body{};
  platform::http::Headers headers{};
};

// Makes a new, unopened HTTPS connection to a host with a time-out.
using ConnectionMaker =
    std::function<std::shared_ptr<platform::http::Connection>(const std::string& host, std::optional<double> timeout)>;

// An HTTPS connection to `host` on port 443 with the system's trusted roots:
// the client's connection maker unless it was given another.
std::shared_ptr<platform::http::Connection> _default_https_connection(const std::string& host,
                                                                     std::optional<double> timeout = std::nullopt);

// An HTTPS connection for a host name whose TCP connection goes to a chosen
// IPv4 address on port 443; the name is still the TLS server name, the name
// the certificate must hold and (from the client) the Host header, so it
// differs from a connection by name only in the address it dials.
class PinnedHTTPSConnection : public platform::http::Connection {
 public:
  PinnedHTTPSConnection(std::string host, std::optional<double> timeout, std::string pin_ip);
  const std::string& _pin_ip() const { return pin_ip_; }

 private:
  std::string pin_ip_;
};

// The whole body of a good answer, read off the kept connection so that the
// connection is free at once. Reading after close() fails.
class BodyResponse {
 public:
  explicit BodyResponse(std::string body) : body_(std::move(body)) {}
  // The rest of the body, or at most `size` bytes of it.
  std::string read(std::optional<std::size_t> size = std::nullopt);
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::string body_;
  std::size_t position_ = 0;
  bool closed_ = false;
};

// The watchdog of one streamed download: it holds the download's
// connections and their sockets, and its watcher thread shuts the sockets
// down once the download is cancelled or its deadline has passed, which ends
// a read that blocks.
class DownloadGuard {
 public:
  // `cancel_event`: none, or set by the caller to cancel; the deadline is
  // `timeout` seconds from now.
  DownloadGuard(const platform::Event* cancel_event, double timeout);
  ~DownloadGuard();
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;

  // Adds the connection (and its socket, when it has one open), then check().
  void register_connection(platform::http::Connection& conn);
  // Adds a socket the connection opened.
  void register_socket(int socket);
  // TelegramError "file download cancelled" once cancelled;
  // TransientTelegramError "file download elapsed deadline exceeded" once the
  // deadline has passed.
  void check() const;
  // Ends the watcher and waits for it.
  void close();

  const platform::Event* const cancel_event;
  const double deadline;  // on the real monotonic clock

 private:
  void _watch();

  platform::Event done_;
  mutable std::mutex lock_;
  std::vector<platform::http::Connection*> connections_;
  std::vector<int> sockets_;
  std::thread thread_;
};

inline constexpr std::string_view DOWNLOAD_CANCELLED_MESSAGE = "file download cancelled";
inline constexpr std::string_view DOWNLOAD_DEADLINE_MESSAGE = "file download elapsed deadline exceeded";

}  // namespace vardeko::telegram
