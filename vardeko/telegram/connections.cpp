// The client's transport: the kept connection of each kind, the endpoint it
// was made for, the IPv4 pin of the cloud host, and one exchange over it.
#include <algorithm>

#include "platform/unicode.hpp"
#include "vardeko/netfallback/pin.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {

namespace {

using platform::http::Connection;
using platform::http::Headers;
using platform::http::ParsedUrl;

bool iequals(std::string_view a, std::string_view b) {
  return platform::unicode::lower(a) == platform::unicode::lower(b);
}

bool is_default_maker(const ConnectionMaker& maker) {
  using Function = std::shared_ptr<Connection> (*)(const std::string&, std::optional<double>);
  const Function* target = maker.target<Function>();
  return target && *target == &_default_https_connection;
}

// The header list of one exchange: the request's own, then Host,
// Connection, Content-Type (a non-empty body without one) and always
// Content-Length.
Headers exchange_headers(const PreparedRequest& request, const std::string& host) {
  Headers headers;
  for (const auto& header : request.headers) {
    if (!iequals(header.first, "content-length")) headers.push_back(header);
  }
  if (!platform::http::find_header(headers, "host")) headers.emplace_back("Host", host);
  if (!platform::http::find_header(headers, "connection")) headers.emplace_back("Connection", "keep-alive");
  if (!request.body.empty() && !platform::http::find_header(headers, "content-type")) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  return headers;
}

// Clears a connection's socket observer when the exchange ends.
struct ObserverReset {
  Connection* conn = nullptr;
  ~ObserverReset() {
    if (conn) conn->set_socket_observer({});
  }
};

}  // namespace

long long TelegramClient::connect_count() const {
  std::lock_guard lock(_conns_mutex);
  return _connect_count;
}

void TelegramClient::close() { _drop_conn(); }

void TelegramClient::_drop_conn(std::optional<std::string_view> kind) {
  std::vector<std::shared_ptr<Connection>> dropped;
  {
    std::lock_guard lock(_conns_mutex);
    std::vector<std::string> kinds;
    if (kind && _conns.find(*kind) != _conns.end()) {
      kinds.emplace_back(*kind);
    } else {
      kinds = {"poll", "send"};
    }
    for (const std::string& k : kinds) {
      dropped.push_back(std::exchange(_conns[k], nullptr));
      _conn_host[k] = std::nullopt;
    }
  }
  // The slots are empty before anything is closed; a connection still in an
  // exchange on another thread closes once that exchange ends.
  for (auto& conn : dropped) {
    if (!conn) continue;
    try {
      conn->close();
    } catch (...) {
    }
  }
}

std::optional<std::string> TelegramClient::_pin_for(const std::optional<std::string>& host) const {
  if (is_local() || !host || *host != CLOUD_HOST()) return std::nullopt;
  return netfallback::address_for(*host);
}

std::shared_ptr<Connection> TelegramClient::_new_connection(const std::string& host, std::optional<double> timeout,
                                                            std::optional<int> port) const {
  if (std::optional<std::string> pin = _pin_for(host)) {
    return std::make_shared<PinnedHTTPSConnection>(host, timeout, *pin);
  }
  if (is_local() && is_default_maker(_connection_maker)) {
    return std::make_shared<Connection>(platform::http::Scheme::http, host, port.value_or(80), timeout);
  }
  return _connection_maker(host, timeout);
}

std::shared_ptr<Connection> TelegramClient::_ensure_conn(const std::string& host, double timeout,
                                                         std::string_view kind, std::optional<int> port) {
  std::optional<std::string> pin = _pin_for(host);
  std::string key = pin ? host + "|" + *pin : is_local() ? host + ":" + std::to_string(port.value_or(80)) : host;
  {
    std::lock_guard lock(_conns_mutex);
    auto found = _conns.find(kind);
    if (found != _conns.end() && found->second && _conn_host[std::string(kind)] == key) {
      found->second->set_timeout(timeout);
      return found->second;
    }
  }
  _drop_conn(kind);
  std::shared_ptr<Connection> conn = _new_connection(host, timeout, port);
  std::lock_guard lock(_conns_mutex);
  _conns[std::string(kind)] = conn;
  _conn_host[std::string(kind)] = key;
  ++_connect_count;
  return conn;
}

bool TelegramClient::_url_allowed(const ParsedUrl& parsed) const {
  if (parsed.scheme == "https" && parsed.host) return true;
  std::optional<std::string> base = api_base();
  if (parsed.scheme != "http" || !parsed.host || !base) return false;
  ParsedUrl local = platform::http::parse_url(*base);
  return parsed.host == local.host && parsed.port == local.port;
}

void TelegramClient::_local_down(const std::exception& exc) const {
  if (!is_local()) return;
  auto refused = [](const std::exception& error) {
    const auto* socket = dynamic_cast<const platform::http::SocketError*>(&error);
    return socket && socket->kind() == platform::http::SocketError::Kind::refused;
  };
  bool is_refused = refused(exc);
  if (const auto* transport = dynamic_cast<const platform::http::TransportError*>(&exc);
      transport && transport->reason_error()) {
    try {
      std::rethrow_exception(transport->reason_error());
    } catch (const std::exception& reason) {
      is_refused = is_refused || refused(reason);
    } catch (...) {
    }
  }
  if (is_refused) _throw_with_cause<TelegramError>(LOCAL_DOWN_MESSAGE);
}

void TelegramClient::_watch_connect(const std::optional<std::string>& host, const std::exception& exc) const {
  if (!is_local() && host && *host == CLOUD_HOST()) netfallback::note_connect_failure(bot_id(), exc);
}

void TelegramClient::_watch_success(const std::optional<std::string>& host) const {
  if (!is_local() && host && *host == CLOUD_HOST()) netfallback::note_success(bot_id());
}

std::mutex& TelegramClient::_exchange_mutex(std::string_view kind) {
  return kind == "poll" ? _poll_exchange : _send_exchange;
}

BodyResponse TelegramClient::_open_request(const PreparedRequest& request, std::optional<double> timeout,
                                           std::string_view kind) {
  _check_profile_binding();
  return _keepalive_open(request, timeout.value_or(static_cast<double>(_timeout)), kind);
}

BodyResponse TelegramClient::_keepalive_open(const PreparedRequest& request, double timeout, std::string_view kind) {
  _check_profile_binding();
  const ParsedUrl parsed = platform::http::parse_url(request.url);
  if (!_url_allowed(parsed)) throw TelegramError(REFUSED_URL_MESSAGE);
  std::string target = parsed.path.empty() ? "/" : parsed.path;
  if (!parsed.query.empty()) target += "?" + parsed.query;
  const std::string& host = *parsed.host;
  const Headers headers = exchange_headers(request, host);
  const std::string method = request.method.empty() ? "POST" : request.method;
  const std::optional<int> port = is_local() ? parsed.port : std::nullopt;

  std::lock_guard exchange(_exchange_mutex(kind));
  try {
    std::shared_ptr<Connection> conn = _ensure_conn(host, timeout, kind, port);
    ObserverReset reset;
    if (DownloadGuard* guard = _download_guard.load()) {
      guard->register_connection(*conn);
      reset.conn = conn.get();
      conn->set_socket_observer([guard](int socket) { guard->register_socket(socket); });
    }
    platform::http::Response response = conn->request(method, target, request.body, headers);
    if (DownloadGuard* guard = _download_guard.load()) guard->register_connection(*conn);
    if (response.status >= 300 && response.status <= 399) {
      _drop_conn(kind);
      throw TelegramError("refusing redirect from Telegram (" + std::to_string(response.status) + ")");
    }
    if (iequals(response.header("connection").value_or(""), "close")) _drop_conn(kind);
    if (response.status >= 400) {
      _drop_conn(kind);
      throw platform::http::HttpStatusError(request.url, response.status, response.reason,
                                            std::move(response.headers), std::move(response.body));
    }
    return BodyResponse(std::move(response.body));
  } catch (const platform::http::ProtocolError& failure) {
    _drop_conn(kind);
    _local_down(failure);
    std::throw_with_nested(platform::http::SocketError(platform::http::SocketError::Kind::other, 0, failure.what()));
  } catch (const platform::http::TransportError& failure) {
    _drop_conn(kind);
    _local_down(failure);
    _watch_connect(host, failure);
    throw;
  } catch (const platform::http::SocketError& failure) {
    _drop_conn(kind);
    _local_down(failure);
    _watch_connect(host, failure);
    throw;
  }
}

}  // namespace vardeko::telegram
