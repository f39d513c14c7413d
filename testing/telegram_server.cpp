#include "testing/telegram_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/html.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"

namespace testing_support {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* kConflict =
    "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XY" a byte; a stray "%" stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Fields parse_form(std::string_view text) {
  Fields out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(pair), "");
      } else {
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> find_field(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> to_int(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// The visible text of a Telegram HTML message, as Telegram echoes it back:
// tags dropped, entities resolved.
std::string html_text(std::string_view html) {
  std::string text;
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '<') {
      text.push_back(html[i]);
      continue;
    }
    std::size_t close = html.find('>', i);
    if (close == std::string_view::npos) break;
    i = close;
  }
  return platform::html::unescape(text);
}

// {"ok":true,"result":...} with the members in the order Telegram writes them.
TelegramReply ok_reply(const ojson& result) {
  return {.status = 200, .body = R"({"ok":true,"result":)" + result.dump() + "}"};
}

std::string envelope_error(int error_code, std::string_view description, std::optional<int> retry_after) {
  ojson body = {{"ok", false}, {"error_code", error_code}, {"description", description}};
  if (retry_after) body["parameters"] = {{"retry_after", *retry_after}};
  return body.dump();
}

// --- sockets of this process ------------------------------------------------

std::optional<int> port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return std::nullopt;
}

// Calls `fn` with every connected socket of this process whose own end is on
// `local_port` (the server's side of its client connections) and, when
// `peer_port` is given, whose other end is on that port. cpp-httplib does not
// hand its handlers the socket, so this is how the server finds one to close.
// Each descriptor is duplicated before it is looked at: another thread may
// close the original and its number may be reused meanwhile, while the copy
// keeps naming the socket that was checked.
template <typename F>
void for_each_connection(int local_port, std::optional<int> peer_port, F&& fn) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd == own) continue;
    int copy = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    sockaddr_storage mine{}, peer{};
    socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
    bool match = ::getsockname(copy, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 &&
                 port_of(mine) == local_port &&
                 ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
                 (!peer_port || port_of(peer) == *peer_port);
    if (match) fn(copy);
    ::close(copy);
  }
  ::closedir(dir);
}

// --- test certificates ------------------------------------------------------

void run_openssl(const std::vector<std::string>& argv, const fs::path& dir) {
  auto result = platform::process::run({.argv = argv, .cwd = dir, .timeout = std::chrono::seconds(60)});
  if (!result.status.success()) {
    throw std::runtime_error("openssl " + argv.at(1) + " failed: " + result.err);
  }
}

// A certificate authority and a server certificate signed by it for
// localhost, 127.0.0.1 and `names`, made with the openssl program in `dir`.
void make_certificates(const fs::path& dir, const std::vector<std::string>& names) {
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};
  std::vector<std::string> ca = {"openssl", "req", "-x509", "-new"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=vardeko loopback test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl(ca, dir);

  std::vector<std::string> request = {"openssl", "req", "-new"};
  request.insert(request.end(), ec_key.begin(), ec_key.end());
  request.insert(request.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
  run_openssl(request, dir);

  std::string alt = "DNS:localhost,IP:127.0.0.1";
  for (const auto& name : names) alt += ",DNS:" + name;
  write_file(dir / "server.ext",
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectKeyIdentifier=hash\n"
             "authorityKeyIdentifier=keyid,issuer\n"
             "subjectAltName=" + alt + "\n");
  run_openssl({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
               "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
              dir);
}

struct RegisteredFile {
  std::string file_id;
  std::string file_path;
  std::string data;
  TelegramFileOptions options;
};

const std::string kDownloadKey = "\x01download";

}  // namespace

// --- the recorded call ----------------------------------------------------------

std::optional<std::string> TelegramCall::field(std::string_view name) const { return find_field(fields, name); }

const TelegramUpload* TelegramCall::file(std::string_view field_name) const {
  for (const auto& upload : files) {
    if (upload.field == field_name) return &upload;
  }
  return nullptr;
}

std::optional<std::string> TelegramCall::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// --- replies --------------------------------------------------------------------

TelegramReply TelegramReply::ok(const json& result) {
  return {.status = 200, .body = R"({"ok":true,"result":)" + result.dump() + "}"};
}

TelegramReply TelegramReply::not_ok(int error_code, std::string_view description, std::optional<int> retry_after) {
  return {.status = 200, .body = envelope_error(error_code, description, retry_after)};
}

TelegramReply TelegramReply::error(int error_code, std::string_view description, std::optional<int> retry_after) {
  TelegramReply reply{.status = error_code, .body = envelope_error(error_code, description, retry_after)};
  if (retry_after) reply.headers.emplace_back("Retry-After", std::to_string(*retry_after));
  return reply;
}

TelegramReply TelegramReply::http(int status, std::string body, std::string content_type) {
  return {.status = status, .body = std::move(body), .content_type = std::move(content_type)};
}

TelegramReply TelegramReply::garbled(std::string body) {
  return {.status = 200, .body = std::move(body), .content_type = "text/html"};
}

TelegramReply TelegramReply::closed() { return {.hang_up = true}; }

TelegramReply& TelegramReply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

TelegramReply& TelegramReply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

TelegramReply& TelegramReply::then_close() {
  close_after = true;
  return *this;
}

// --- the server -----------------------------------------------------------------

struct TelegramServer::State {
  explicit State(TelegramServerOptions opts) : options(std::move(opts)) {}

  TelegramServerOptions options;
  std::optional<TempDir> tls_dir;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  std::atomic<bool> listener_done{false};
  int port = -1;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopping = false;

  std::vector<TelegramCall> calls;
  std::uint64_t calls_version = 0;
  std::map<int, int> connection_ids;  // remote port -> connection number
  std::set<int> close_after_reply;    // remote ports whose connection ends after this reply

  std::map<std::string, std::deque<TelegramReply>> scripts;  // by lower-case method
  std::map<std::string, TelegramReply> defaults;             // by lower-case method

  std::deque<std::pair<std::int64_t, ojson>> updates;  // by ascending update_id
  std::int64_t next_update_id = 1;
  std::uint64_t poll_generation = 0;

  std::vector<RegisteredFile> files;
  std::int64_t next_message_id = 1;
  std::uint64_t next_file_number = 1;
  std::string bot_name = "Vardeko Test Bot";

  std::int64_t bot_id() const { return std::stoll(options.token.substr(0, options.token.find(':'))); }

  // --- start and stop ---

  void start() {
    if (options.tls) {
      tls_dir.emplace("telegram-tls");
      make_certificates(tls_dir->path(), options.tls_names);
      auto tls_server = std::make_unique<httplib::SSLServer>((tls_dir->path() / "server.pem").c_str(),
                                                             (tls_dir->path() / "server.key").c_str());
      if (!tls_server->is_valid()) throw std::runtime_error("the TLS test server could not load its certificate");
      server = std::move(tls_server);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    std::size_t threads = std::max<std::size_t>(options.threads, 2);
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_keep_alive_max_count(1000000);
    server->set_keep_alive_timeout(options.keep_alive_timeout.count());
    server->set_tcp_nodelay(true);
    routes();
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the test Telegram server could not bind a loopback port");
    listener = std::thread([this] {
      server->listen_after_bind();
      listener_done = true;
    });
    while (!server->is_running() && !listener_done) std::this_thread::yield();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_all();
    if (server) server->stop();
    // Workers idle on kept connections only notice the stop when their
    // socket wakes them.
    close_all();
    if (listener.joinable()) listener.join();
  }

  void close_all() const {
    for_each_connection(port, std::nullopt, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
  }

  void close_connection_of(int remote_port) const {
    for_each_connection(port, remote_port, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
  }

  // --- routes ---

  void routes() {
    const std::string method_pattern = R"(/bot([^/]+)/([A-Za-z0-9_]+))";
    server->Post(method_pattern, [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) { on_post(req, res, reader); });
    server->Get(method_pattern, [this](const httplib::Request& req, httplib::Response& res) {
      TelegramCall call = start_call(req, req.matches[1], req.matches[2]);
      call.fields = parse_form(query_of(req.target));
      answer(std::move(call), req, res);
    });
    server->Get(R"(/file/bot([^/]+)/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) { on_download(req, res); });
    // Anything else: Telegram's 404 envelope. POST bodies are read by the
    // server before this runs, so the connection stays usable.
    auto not_found = [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(envelope_error(404, "Not Found", std::nullopt), "application/json");
    };
    server->Get(".*", not_found);
    server->Post(".*", not_found);
    // The logger runs once a reply has been written: a reply that asked for
    // it closes its connection there.
    server->set_logger([this](const httplib::Request& req, const httplib::Response&) {
      {
        std::lock_guard lock(mu);
        if (close_after_reply.erase(req.remote_port) == 0) return;
      }
      close_connection_of(req.remote_port);
    });
  }

  static std::string query_of(const std::string& target) {
    std::size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }

  TelegramCall start_call(const httplib::Request& req, std::string token, std::string method) const {
    TelegramCall call;
    call.http_method = req.method;
    call.token = std::move(token);
    call.method = std::move(method);
    call.target = req.target;
    call.content_type = req.get_header_value("Content-Type");
    for (const auto& [name, value] : req.headers) {
      // cpp-httplib files the peer's addresses among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      call.headers.emplace_back(name, value);
    }
    call.remote_port = req.remote_port;
    return call;
  }

  void on_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    TelegramCall call = start_call(req, req.matches[1], req.matches[2]);
    call.fields = parse_form(query_of(req.target));
    bool read = true;
    std::optional<std::string> refusal;
    if (req.is_multipart_form_data()) {
      std::vector<httplib::MultipartFormData> parts;
      read = reader(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(part);
            return true;
          },
          [&](const char* data, std::size_t size) {
            parts.back().content.append(data, size);
            return true;
          });
      for (auto& part : parts) {
        if (part.filename.empty()) {
          call.fields.emplace_back(part.name, std::move(part.content));
        } else {
          call.files.push_back({.field = part.name,
                                .filename = part.filename,
                                .content_type = part.content_type,
                                .data = std::move(part.content)});
        }
      }
      if (!read) refusal = "Bad Request: unreadable multipart body";
    } else {
      read = reader([&](const char* data, std::size_t size) {
        call.body.append(data, size);
        return true;
      });
      std::string type = lower(call.content_type);
      if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        auto form = parse_form(call.body);
        call.fields.insert(call.fields.end(), form.begin(), form.end());
      } else if (type.rfind("application/json", 0) == 0) {
        ojson parsed = ojson::parse(call.body, nullptr, false);
        if (!parsed.is_object()) {
          refusal = "Bad Request: the JSON body is not an object";
        } else {
          for (const auto& [key, value] : parsed.items()) {
            call.fields.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
          }
        }
      }
    }
    if (!read) {
      // The body never arrived whole; the connection is of no further use.
      record(std::move(call));
      res.status = 400;
      return;
    }
    if (refusal) {
      record(std::move(call));
      serve(TelegramReply::error(400, *refusal), req, res);
      return;
    }
    answer(std::move(call), req, res);
  }

  void on_download(const httplib::Request& req, httplib::Response& res) {
    TelegramCall call = start_call(req, req.matches[1], "");
    call.file_path = req.matches[2];
    std::string token = call.token;
    std::string path = call.file_path;
    record(std::move(call));
    if (token != options.token) return serve(TelegramReply::error(401, "Unauthorized"), req, res);
    std::optional<TelegramReply> scripted = take_script(kDownloadKey);
    if (scripted) return serve(*scripted, req, res);
    std::optional<RegisteredFile> file;
    {
      std::lock_guard lock(mu);
      for (const auto& f : files) {
        if (f.file_path == path) file = f;
      }
    }
    if (!file) return serve(TelegramReply::error(404, "Not Found"), req, res);
    res.status = 200;
    if (!file->options.cut_after) {
      res.set_content(file->data, "application/octet-stream");
      return;
    }
    auto data = std::make_shared<std::string>(std::move(file->data));
    std::size_t cut = std::min(*file->options.cut_after, data->size());
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) return false;  // ends the connection mid-body
                               sink.write(data->data() + offset, std::min(length, cut - offset));
                               return true;
                             });
  }

  // --- calls ---

  void record(TelegramCall call) {
    {
      std::lock_guard lock(mu);
      auto [it, added] = connection_ids.try_emplace(call.remote_port, static_cast<int>(connection_ids.size()) + 1);
      call.connection = it->second;
      call.received_at = std::chrono::steady_clock::now();
      calls.push_back(std::move(call));
      ++calls_version;
    }
    changed.notify_all();
  }

  std::optional<TelegramReply> take_script(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = scripts.find(key);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    TelegramReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }

  void answer(TelegramCall call, const httplib::Request& req, httplib::Response& res) {
    TelegramCall seen = call;
    std::string key = lower(seen.method);
    // A poll takes its turn before it is recorded: a test that waits for the
    // recorded poll and then polls again must find the first one waiting.
    std::uint64_t generation = 0;
    if (key == "getupdates" && seen.token == options.token) {
      std::lock_guard lock(mu);
      generation = ++poll_generation;
      changed.notify_all();  // an older poll still waiting ends with a conflict
    }
    record(std::move(call));
    if (seen.token != options.token) return serve(TelegramReply::error(401, "Unauthorized"), req, res);
    if (auto scripted = take_script(key)) return serve(*scripted, req, res);
    {
      std::unique_lock lock(mu);
      if (auto it = defaults.find(key); it != defaults.end()) {
        TelegramReply reply = it->second;
        lock.unlock();
        return serve(reply, req, res);
      }
    }
    serve(key == "getupdates" ? long_poll(seen, generation) : usual_reply(key, seen), req, res);
  }

  void serve(const TelegramReply& reply, const httplib::Request& req, httplib::Response& res) {
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu);
      changed.wait_for(lock, reply.delay, [this] { return stopping; });
    }
    if (reply.hang_up) {
      close_connection_of(req.remote_port);
      res.status = 500;  // never reaches the client: its connection is gone
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.empty() ? "text/plain" : reply.content_type);
    if (reply.close_after) {
      res.set_header("Connection", "close");
      std::lock_guard lock(mu);
      close_after_reply.insert(req.remote_port);
    }
  }

  // --- getUpdates ---

  TelegramReply long_poll(const TelegramCall& call, std::uint64_t generation) {
    std::optional<std::int64_t> offset = to_int(call.field("offset"));
    // Bounded so that a wild value cannot overflow the clock arithmetic.
    double timeout = std::clamp(std::atof(call.field("timeout").value_or("0").c_str()), 0.0, 86400.0);
    std::int64_t limit = std::clamp<std::int64_t>(to_int(call.field("limit")).value_or(100), 1, 100);

    std::unique_lock lock(mu);
    auto confirm = [&] {
      if (!offset) return;
      while (!updates.empty() && updates.front().first < *offset) updates.pop_front();
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(timeout));
    changed.wait_until(lock, until, [&] {
      confirm();
      return stopping || poll_generation != generation || !updates.empty();
    });
    confirm();
    if (poll_generation != generation) return TelegramReply::error(409, kConflict);
    ojson result = ojson::array();
    for (const auto& [id, update] : updates) {
      if (static_cast<std::int64_t>(result.size()) >= limit) break;
      result.push_back(update);
    }
    return ok_reply(result);
  }

  // Adds an update, giving it the next id (as its first member) when it has
  // none, and wakes the waiting polls.
  std::int64_t push(ojson update) {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (update.contains("update_id") && update["update_id"].is_number_integer()) {
        id = update["update_id"].get<std::int64_t>();
      } else {
        id = next_update_id;
        ojson numbered = {{"update_id", id}};
        for (auto& [key, value] : update.items()) {
          if (key != "update_id") numbered[key] = std::move(value);
        }
        update = std::move(numbered);
      }
      next_update_id = std::max(next_update_id, id + 1);
      auto at = std::find_if(updates.begin(), updates.end(), [id](const auto& entry) { return entry.first > id; });
      updates.emplace(at, id, std::move(update));
    }
    changed.notify_all();
    return id;
  }

  // --- the usual answers ---

  ojson bot_user() const {
    return {{"id", bot_id()}, {"is_bot", true}, {"first_name", bot_name}, {"username", "vardeko_test_bot"}};
  }

  static ojson chat_of(std::int64_t chat_id) {
    if (chat_id > 0) return {{"id", chat_id}, {"first_name", "Tester"}, {"type", "private"}};
    return {{"id", chat_id}, {"title", "Test group"}, {"type", "supergroup"}};
  }

  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static std::string shown_text(const TelegramCall& call, const std::string& text) {
    return iequals(call.field("parse_mode").value_or(""), "HTML") ? html_text(text) : text;
  }

  // A sent message as Telegram confirms it (the lock is held).
  ojson sent_message(std::int64_t chat_id) {
    return {{"message_id", next_message_id++}, {"from", bot_user()}, {"chat", chat_of(chat_id)}, {"date", now_seconds()}};
  }

  // The media object of a send call: the uploaded part, or the file id or
  // address given as text (the lock is held).
  std::optional<ojson> media_of(const TelegramCall& call, const std::string& field) {
    std::string file_id = "file-" + std::to_string(next_file_number++);
    ojson media = {{"file_id", file_id}, {"file_unique_id", "u" + file_id}};
    if (const TelegramUpload* upload = call.file(field)) {
      if (field != "photo") {
        media["file_name"] = upload->filename;
        media["mime_type"] = upload->content_type;
      }
      media["file_size"] = upload->data.size();
    } else if (auto given = call.field(field); given && !given->empty()) {
      media["file_id"] = *given;
    } else {
      return std::nullopt;
    }
    return media;
  }

  TelegramReply usual_reply(const std::string& key, const TelegramCall& call) {
    static const std::map<std::string, std::string> media_fields = {
        {"sendphoto", "photo"}, {"senddocument", "document"}, {"sendvideo", "video"}, {"sendvoice", "voice"}};
    static const std::vector<std::string> chat_methods = {
        "sendmessage", "sendphoto",     "senddocument",   "sendvideo",         "sendvoice",
        "sendchataction", "deletemessage", "getchatmember", "getchatmembercount"};

    std::lock_guard lock(mu);
    std::optional<std::int64_t> chat_id;
    if (std::find(chat_methods.begin(), chat_methods.end(), key) != chat_methods.end()) {
      auto given = call.field("chat_id");
      if (!given || given->empty()) return TelegramReply::error(400, "Bad Request: chat_id is empty");
      chat_id = to_int(given);
      if (!chat_id) return TelegramReply::error(400, "Bad Request: chat not found");
    }

    if (key == "getme") {
      ojson me = bot_user();
      me["can_join_groups"] = true;
      me["can_read_all_group_messages"] = false;
      me["supports_inline_queries"] = false;
      return ok_reply(me);
    }
    if (key == "sendmessage") {
      std::string text = call.field("text").value_or("");
      if (text.empty()) return TelegramReply::error(400, "Bad Request: message text is empty");
      ojson message = sent_message(*chat_id);
      message["text"] = shown_text(call, text);
      return ok_reply(message);
    }
    if (auto media_field = media_fields.find(key); media_field != media_fields.end()) {
      const std::string& field = media_field->second;
      std::optional<ojson> media = media_of(call, field);
      if (!media) return TelegramReply::error(400, "Bad Request: there is no " + field + " in the request");
      ojson message = sent_message(*chat_id);
      if (field == "photo") {
        ojson small = *media;
        small["file_id"] = (*media)["file_id"].get<std::string>() + "-s";
        small["width"] = 90;
        small["height"] = 90;
        (*media)["width"] = 800;
        (*media)["height"] = 800;
        message["photo"] = ojson::array({small, *media});
      } else {
        if (field == "video") {
          (*media)["width"] = 640;
          (*media)["height"] = 360;
        }
        if (field == "video" || field == "voice") (*media)["duration"] = 1;
        message[field] = *media;
      }
      if (auto caption = call.field("caption"); caption && !caption->empty()) {
        message["caption"] = shown_text(call, *caption);
      }
      return ok_reply(message);
    }
    if (key == "getfile") {
      std::string file_id = call.field("file_id").value_or("");
      for (const auto& f : files) {
        if (f.file_id != file_id) continue;
        ojson result = {{"file_id", f.file_id},
                        {"file_unique_id", "u" + f.file_id},
                        {"file_size", f.options.reported_size.value_or(static_cast<std::int64_t>(f.data.size()))},
                        {"file_path", f.file_path}};
        return ok_reply(result);
      }
      return TelegramReply::error(400, "Bad Request: invalid file_id");
    }
    if (key == "getmyname") return ok_reply({{"name", bot_name}});
    if (key == "setmyname") {
      bot_name = call.field("name").value_or("");
      return ok_reply(true);
    }
    if (key == "getchatmember") {
      ojson member = {{"user", {{"id", to_int(call.field("user_id")).value_or(0)}, {"is_bot", false},
                                {"first_name", "Tester"}}},
                      {"status", "member"}};
      return ok_reply(member);
    }
    if (key == "getchatmembercount") return ok_reply(2);
    static const std::vector<std::string> plain_true = {"sendchataction", "deletemessage",     "setmycommands",
                                                        "deletemycommands", "setmyprofilephoto", "logout"};
    if (std::find(plain_true.begin(), plain_true.end(), key) != plain_true.end()) return ok_reply(true);
    return TelegramReply::error(404, "Not Found");
  }
};

TelegramServer::TelegramServer(TelegramServerOptions options) : state_(std::make_unique<State>(std::move(options))) {
  const std::string& token = state_->options.token;
  auto colon = token.find(':');
  bool digits = colon != std::string::npos && colon > 0 && colon < 19 &&
                std::all_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(colon),
                            [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw std::invalid_argument("the test server's bot token must start with digits and ':'");
  try {
    state_->start();
  } catch (...) {
    state_->stop();
    throw;
  }
}

TelegramServer::~TelegramServer() { state_->stop(); }

int TelegramServer::port() const { return state_->port; }
bool TelegramServer::tls() const { return state_->options.tls; }

std::string TelegramServer::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

fs::path TelegramServer::ca_file() const { return state_->tls_dir ? state_->tls_dir->path() / "ca.pem" : fs::path(); }
const std::string& TelegramServer::token() const { return state_->options.token; }
std::int64_t TelegramServer::bot_id() const { return state_->bot_id(); }

std::string TelegramServer::method_url(std::string_view method) const {
  return base_url() + "/bot" + token() + "/" + std::string(method);
}

std::string TelegramServer::file_url(std::string_view file_path) const {
  return base_url() + "/file/bot" + token() + "/" + std::string(file_path);
}

void TelegramServer::script(std::string_view method, const TelegramReply& reply, int times) {
  std::lock_guard lock(state_->mu);
  auto& queue = state_->scripts[lower(method)];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

void TelegramServer::script_download(const TelegramReply& reply, int times) {
  std::lock_guard lock(state_->mu);
  auto& queue = state_->scripts[kDownloadKey];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

void TelegramServer::set_default(std::string_view method, const TelegramReply& reply) {
  std::lock_guard lock(state_->mu);
  state_->defaults[lower(method)] = reply;
}

void TelegramServer::reset_default(std::string_view method) {
  std::lock_guard lock(state_->mu);
  state_->defaults.erase(lower(method));
}

std::size_t TelegramServer::scripted_left(std::string_view method) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->scripts.find(lower(method));
  return it == state_->scripts.end() ? 0 : it->second.size();
}

std::int64_t TelegramServer::push_update(const json& update) { return state_->push(ojson::parse(update.dump())); }

std::int64_t TelegramServer::push_text(std::int64_t chat_id, std::string_view text,
                                       std::optional<std::int64_t> from_id) {
  std::int64_t message_id = 0;
  {
    std::lock_guard lock(state_->mu);
    message_id = state_->next_message_id++;
  }
  ojson message = {{"message_id", message_id},
                   {"from", {{"id", from_id.value_or(chat_id)}, {"is_bot", false}, {"first_name", "Tester"}}},
                   {"chat", State::chat_of(chat_id)},
                   {"date", State::now_seconds()},
                   {"text", text}};
  return state_->push({{"message", message}});
}

std::size_t TelegramServer::pending_updates() const {
  std::lock_guard lock(state_->mu);
  return state_->updates.size();
}

void TelegramServer::add_file(const std::string& file_id, const std::string& file_path, std::string data,
                              const TelegramFileOptions& options) {
  std::lock_guard lock(state_->mu);
  state_->files.push_back({file_id, file_path, std::move(data), options});
}

std::vector<TelegramCall> TelegramServer::calls(std::string_view method) const {
  std::lock_guard lock(state_->mu);
  if (method.empty()) return state_->calls;
  std::vector<TelegramCall> out;
  for (const auto& call : state_->calls) {
    if (!call.download() && iequals(call.method, method)) out.push_back(call);
  }
  return out;
}

std::vector<TelegramCall> TelegramServer::downloads() const {
  std::lock_guard lock(state_->mu);
  std::vector<TelegramCall> out;
  for (const auto& call : state_->calls) {
    if (call.download()) out.push_back(call);
  }
  return out;
}

std::size_t TelegramServer::count(std::string_view method) const { return calls(method).size(); }

std::optional<TelegramCall> TelegramServer::wait_for_call(std::string_view method, std::size_t index,
                                                          std::chrono::milliseconds deadline) const {
  std::optional<TelegramCall> found;
  wait_until(
      [&](const std::vector<TelegramCall>& all) {
        std::size_t seen = 0;
        for (const auto& call : all) {
          if (call.download() || !iequals(call.method, method)) continue;
          if (seen++ == index) {
            found = call;
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

bool TelegramServer::wait_until(const std::function<bool(const std::vector<TelegramCall>&)>& condition,
                                std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::vector<TelegramCall> snapshot;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(state_->mu);
      snapshot = state_->calls;
      version = state_->calls_version;
    }
    // The condition runs without the lock, so it may call the server.
    if (condition(snapshot)) return true;
    std::unique_lock lock(state_->mu);
    if (!state_->changed.wait_until(lock, until, [&] { return state_->calls_version != version; })) return false;
  }
}

void TelegramServer::clear_calls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
  ++state_->calls_version;
}

void TelegramServer::close_connections() { state_->close_all(); }

std::size_t TelegramServer::open_connections() const {
  std::size_t count = 0;
  for_each_connection(state_->port, std::nullopt, [&](int) { ++count; });
  return count;
}

}  // namespace testing_support
