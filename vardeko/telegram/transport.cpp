#include "vardeko/telegram/transport.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>

#include "vardeko/errors.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {

std::string _form_encode(const FormFields& fields) {
  static const char* digits = "0123456789ABCDEF";
  auto quote = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    quote(body, name);
    body += '=';
    quote(body, value);
  }
  return body;
}

std::shared_ptr<platform::http::Connection> _default_https_connection(const std::string& host,
                                                                     std::optional<double> timeout) {
  return std::make_shared<platform::http::Connection>(platform::http::Scheme::https, host, 443, timeout);
}

PinnedHTTPSConnection::PinnedHTTPSConnection(std::string host, std::optional<double> timeout, std::string pin_ip)
    : Connection(platform::http::Scheme::https, std::move(host), 443, timeout), pin_ip_(std::move(pin_ip)) {
  set_connect_address(pin_ip_);
}

std::string BodyResponse::read(std::optional<std::size_t> size) {
  if (closed_) throw ValueError("I/O operation on closed file.");
  std::size_t left = body_.size() - position_;
  std::size_t n = size ? std::min(*size, left) : left;
  std::string out = body_.substr(position_, n);
  position_ += n;
  return out;
}

DownloadGuard::DownloadGuard(const platform::Event* cancel_event_, double timeout)
    : cancel_event(cancel_event_), deadline(platform::real_clock().monotonic() + timeout) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "photo-download-");  // "photo-download-guard", cut to 15 bytes
    _watch();
  });
}

DownloadGuard::~DownloadGuard() { close(); }

void DownloadGuard::register_connection(platform::http::Connection& conn) {
  {
    std::lock_guard guard(lock_);
    connections_.push_back(&conn);
    if (auto socket = conn.socket()) sockets_.push_back(*socket);
  }
  check();
}

void DownloadGuard::register_socket(int socket) {
  std::lock_guard guard(lock_);
  sockets_.push_back(socket);
}

void DownloadGuard::check() const {
  if (cancel_event && cancel_event->is_set()) throw TelegramError(DOWNLOAD_CANCELLED_MESSAGE);
  if (platform::real_clock().monotonic() >= deadline) throw TransientTelegramError(DOWNLOAD_DEADLINE_MESSAGE);
}

void DownloadGuard::_watch() {
  while (!done_.wait(0.05)) {
    bool over = (cancel_event && cancel_event->is_set()) || platform::real_clock().monotonic() >= deadline;
    if (!over) continue;
    std::lock_guard guard(lock_);
    // Shutting a socket down wakes the read blocked on it; the connection
    // still owns the descriptor and closes it.
    for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
    sockets_.clear();
  }
}

void DownloadGuard::close() {
  done_.set();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vardeko::telegram
