#pragma once
// A stand-in for the Telegram Bot API on the loopback interface, for tests of
// the bridge's Telegram client, its channel and the whole program. It is a
// real HTTP/1.1 server (plain, like a local Bot API server, or TLS with a test
// certificate authority made at start) that speaks the methods the bridge
// calls, keeps connections alive, long-polls getUpdates over updates that the
// test pushes, serves registered files, answers scripted failures and records
// every request for the test to read and wait on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace testing_support {

// One file part of a multipart/form-data request.
struct TelegramUpload {
  std::string field{};
  std::string filename{};
  std::string content_type{};
  std::string data{};
};

// One request that reached the server, recorded as soon as its body has been
// read, before it is answered.
struct TelegramCall {
  std::string http_method{};  // "POST" or "GET"
  std::string method{};       // Bot API method as sent, e.g. "sendMessage"; empty for a file download
  std::string file_path{};    // a file download: the path after "/file/bot<token>/"
  std::string token{};        // the token in the request's path
  std::string target{};       // the request target as sent: path and query
  std::string content_type{};
  std::string body{};  // the raw body; empty for multipart bodies, whose parts are in fields and files
  // Query parameters, then the form fields, multipart text parts or the
  // members of a JSON object body (non-text members as JSON text), in order.
  std::vector<std::pair<std::string, std::string>> fields{};
  std::vector<TelegramUpload> files{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::steady_clock::time_point received_at{};
  int remote_port = 0;
  // Client connections numbered from 1 in the order the server first saw
  // them: two calls with the same number came over one kept connection.
  int connection = 0;

  bool download() const { return method.empty(); }
  // The first field of that name.
  std::optional<std::string> field(std::string_view name) const;
  // The first file part of that field name, or nullptr.
  const TelegramUpload* file(std::string_view field_name) const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// How the server answers one call.
struct TelegramReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // waited before answering (or hanging up)
  bool hang_up = false;                // close the connection without answering
  bool close_after = false;            // answer with "Connection: close", then close

  // {"ok":true,"result":<result>}
  static TelegramReply ok(const nlohmann::json& result);
  // HTTP 200 with {"ok":false,"error_code":..,"description":..[,"parameters":{"retry_after":..}]}.
  static TelegramReply not_ok(int error_code, std::string_view description,
                              std::optional<int> retry_after = std::nullopt);
  // The same envelope with the error code as HTTP status, as Telegram answers
  // a refused call; with `retry_after` also the "Retry-After" header.
  static TelegramReply error(int error_code, std::string_view description,
                             std::optional<int> retry_after = std::nullopt);
  // Any status and body, e.g. a 502 page of a proxy or a bare 429.
  static TelegramReply http(int status, std::string body = {}, std::string content_type = "text/plain");
  // HTTP 200 whose body is no JSON.
  static TelegramReply garbled(std::string body = "<html><body>upstream hiccup</body></html>");
  // The connection is closed without a reply.
  static TelegramReply closed();

  TelegramReply& with_header(std::string name, std::string value);
  TelegramReply& after(std::chrono::milliseconds wait);
  TelegramReply& then_close();
};

// Extra knobs of a registered file.
struct TelegramFileOptions {
  // The size getFile reports; the real size when none.
  std::optional<std::int64_t> reported_size{};
  // A download announces the whole length but the connection ends after this
  // many bytes.
  std::optional<std::size_t> cut_after{};
};

struct TelegramServerOptions {
  // The one token the server accepts; others get 401 "Unauthorized".
  std::string token = "123456789:AAHtestTOKENforTHEloopbackSTAND-in_0";
  // HTTPS with a certificate authority made for this server (see ca_file()).
  bool tls = false;
  // Further DNS names of the server certificate besides "localhost" (and the
  // address 127.0.0.1), e.g. the cloud host name for a connection pinned to
  // the loopback address.
  std::vector<std::string> tls_names{};
  // How long an idle client connection is kept open.
  std::chrono::seconds keep_alive_timeout{120};
  // Threads serving connections; each open connection holds one.
  std::size_t threads = 24;
};

class TelegramServer {
 public:
  explicit TelegramServer(TelegramServerOptions options = {});
  // Stops serving: waiting long polls and delayed replies end, open
  // connections are closed and every thread is joined.
  ~TelegramServer();
  TelegramServer(const TelegramServer&) = delete;
  TelegramServer& operator=(const TelegramServer&) = delete;

  int port() const;
  bool tls() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>" (the certificate
  // also names "localhost").
  std::string base_url() const;
  // The PEM file of the certificate authority that signed the server's
  // certificate, for the client to verify against; empty without TLS.
  std::filesystem::path ca_file() const;
  const std::string& token() const;
  // The digits before the token's colon.
  std::int64_t bot_id() const;
  // base_url() + "/bot" + token + "/" + method.
  std::string method_url(std::string_view method) const;
  // base_url() + "/file/bot" + token + "/" + file_path.
  std::string file_url(std::string_view file_path) const;

  // --- Replies -------------------------------------------------------------
  // Queues `reply` for the next `times` calls of `method` (letter case does
  // not matter); queued replies are used in order before the method's usual
  // answer. Applies to getUpdates as well.
  void script(std::string_view method, const TelegramReply& reply, int times = 1);
  // Queues a reply for the next file downloads, whatever their path.
  void script_download(const TelegramReply& reply, int times = 1);
  // Replaces the usual answer of `method` until reset_default(method).
  void set_default(std::string_view method, const TelegramReply& reply);
  void reset_default(std::string_view method);
  // Scripted replies not yet used for `method`.
  std::size_t scripted_left(std::string_view method) const;

  // --- Updates -------------------------------------------------------------
  // Adds an update for getUpdates and wakes a waiting poll. An update without
  // "update_id" gets the next one; returns the update's id.
  std::int64_t push_update(const nlohmann::json& update);
  // Pushes a text message update from `from_id` (the chat itself when none)
  // in `chat_id` (private for a positive id, a supergroup otherwise).
  std::int64_t push_text(std::int64_t chat_id, std::string_view text,
                         std::optional<std::int64_t> from_id = std::nullopt);
  // Updates not yet confirmed through getUpdates' offset.
  std::size_t pending_updates() const;

  // --- Files ---------------------------------------------------------------
  // Registers a file: getFile with `file_id` answers `file_path` and the size,
  // and "/file/bot<token>/<file_path>" serves `data`.
  void add_file(const std::string& file_id, const std::string& file_path, std::string data,
                const TelegramFileOptions& options = {});

  // --- Recorded calls ------------------------------------------------------
  // Calls in arrival order; of one Bot API method (any letter case) when
  // `method` is not empty.
  std::vector<TelegramCall> calls(std::string_view method = {}) const;
  std::vector<TelegramCall> downloads() const;
  std::size_t count(std::string_view method = {}) const;
  // Waits until the `index`-th (from 0) call of `method` has arrived.
  std::optional<TelegramCall> wait_for_call(std::string_view method, std::size_t index = 0,
                                            std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Waits until `condition` holds for the calls so far; false when the
  // deadline passed first. The condition runs without the server's lock, so
  // it may call the server.
  bool wait_until(const std::function<bool(const std::vector<TelegramCall>&)>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  void clear_calls();

  // --- Connections ---------------------------------------------------------
  // Closes every client connection now, as a server does with idle ones.
  void close_connections();
  // Client connections open at this moment.
  std::size_t open_connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testing_support
