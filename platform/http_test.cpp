#include "platform/http.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support.hpp"
#include "testing/telegram_server.hpp"

namespace platform::http {
namespace {

using testing_support::TelegramReply;
using testing_support::TelegramServer;
using testing_support::TelegramServerOptions;
using namespace std::chrono_literals;

std::string path_of(const TelegramServer& server, std::string_view method) {
  return "/bot" + server.token() + "/" + std::string(method);
}

Headers form_headers(std::string_view body, std::string host = "127.0.0.1") {
  return {{"Host", std::move(host)},
          {"Connection", "keep-alive"},
          {"Content-Type", "application/x-www-form-urlencoded"},
          {"Content-Length", std::to_string(body.size())}};
}

// A connection whose TCP connection goes to another address, as an IPv4 pin
// makes one.
class DialingConnection : public Connection {
 public:
  DialingConnection(std::string host, int port, std::string address) : Connection(Scheme::https, host, port, 5.0) {
    set_connect_address(std::move(address));
  }
};

TEST(HttpConnectionTest, KeepsOneConnectionAliveAndSendsOnlyTheAskedHeaders) {
  TelegramServer server;
  Connection conn(Scheme::http, "127.0.0.1", server.port(), 5.0);
  EXPECT_FALSE(conn.socket());
  std::vector<int> observed;
  conn.set_socket_observer([&](int fd) { observed.push_back(fd); });

  const std::string body = "chat_id=5&text=hi";
  Response first = conn.request("POST", path_of(server, "sendMessage"), body, form_headers(body));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.reason, "OK");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(first.body)["result"]["text"], "hi");
  ASSERT_TRUE(conn.socket());
  EXPECT_EQ(observed, std::vector<int>{*conn.socket()});

  Response second = conn.request("POST", path_of(server, "getMe"), "", {{"Host", "127.0.0.1"}});
  EXPECT_EQ(second.status, 200);

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].connection, calls[1].connection);
  EXPECT_EQ(calls[0].body, body);
  EXPECT_EQ(calls[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(calls[0].header("Host"), "127.0.0.1");
  EXPECT_FALSE(calls[0].header("Accept"));
  EXPECT_FALSE(calls[0].header("Expect"));
  EXPECT_FALSE(calls[0].header("User-Agent"));
  // An empty body goes without a content type of its own.
  EXPECT_FALSE(calls[1].header("Content-Type"));
  EXPECT_EQ(calls[1].header("Content-Length"), "0");

  // A large body is sent at once, without waiting for a go-ahead.
  const std::string large = "text=" + std::string(200000, 'x');
  EXPECT_EQ(conn.request("POST", path_of(server, "getMe"), large, form_headers(large)).status, 200);
  EXPECT_EQ(server.calls().back().body.size(), large.size());
  EXPECT_EQ(server.calls().back().connection, calls[0].connection);

  conn.close();
  EXPECT_FALSE(conn.socket());
  conn.close();  // harmless without a socket
  EXPECT_EQ(conn.request("POST", path_of(server, "getMe"), "", {}).status, 200);
  EXPECT_NE(server.calls().back().connection, calls[0].connection);
}

TEST(HttpConnectionTest, StatusesAreAnsweredNotThrownAndRedirectsAreNotFollowed) {
  TelegramServer server;
  server.script("getMe", TelegramReply::http(302, "moved").with_header("Location", "http://127.0.0.1:1/elsewhere"));
  server.script("getMe", TelegramReply::error(404, "Not Found: method"));
  server.script("getMe", TelegramReply::ok(true).then_close());
  Connection conn(Scheme::http, "127.0.0.1", server.port(), 5.0);

  Response moved = conn.request("POST", path_of(server, "getMe"), "", {});
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(moved.body, "moved");
  Response missing = conn.request("POST", path_of(server, "getMe"), "", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  Response closing = conn.request("POST", path_of(server, "getMe"), "", {});
  EXPECT_EQ(closing.status, 200);
  EXPECT_EQ(closing.header("connection"), "close");
  EXPECT_EQ(server.count(), 3u);

  // The server ended the connection: the next request opens another.
  conn.request("POST", path_of(server, "getMe"), "", {});
  auto calls = server.calls();
  EXPECT_EQ(calls[2].connection, calls[0].connection);
  EXPECT_NE(calls[3].connection, calls[2].connection);
}

TEST(HttpConnectionTest, TellsProtocolFailuresFromSocketFailures) {
  TelegramServer server;
  Connection conn(Scheme::http, "127.0.0.1", server.port(), 1.0);

  server.script("getMe", TelegramReply::closed());
  EXPECT_THROW(conn.request("POST", path_of(server, "getMe"), "", {}), ProtocolError);

  server.script("getMe", TelegramReply::ok(true).after(3000ms));
  auto start = std::chrono::steady_clock::now();
  try {
    conn.request("POST", path_of(server, "getMe"), "", {});
    ADD_FAILURE() << "no time-out";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::timeout);
    EXPECT_EQ(e.code(), ETIMEDOUT);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);

  // A request with a body is timed the same way: the bytes it sent are no
  // progress of the answer.
  server.script("sendMessage", TelegramReply::ok(true).after(3000ms));
  start = std::chrono::steady_clock::now();
  const std::string body = "chat_id=1&text=" + std::string(500, 'x');
  EXPECT_THROW(conn.request("POST", path_of(server, "sendMessage"), body, form_headers(body)), SocketError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // A larger time-out set on the same connection governs the next request.
  server.script("getMe", TelegramReply::ok(true).after(1500ms));
  conn.set_timeout(5.0);
  EXPECT_EQ(conn.request("POST", path_of(server, "getMe"), "", {}).status, 200);

  int free_port;
  {
    TelegramServer gone;
    free_port = gone.port();
  }
  Connection refused(Scheme::http, "127.0.0.1", free_port, 2.0);
  try {
    refused.request("POST", "/", "", {});
    ADD_FAILURE() << "connected";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::refused);
    EXPECT_EQ(e.code(), ECONNREFUSED);
  }

  Connection nowhere(Scheme::http, "no-such-host.invalid", 80, 2.0);
  try {
    nowhere.request("GET", "/", "", {});
    ADD_FAILURE() << "resolved";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::lookup);
  }
}

TEST(HttpConnectionTest, ARequestIsNeverSentTwice) {
  TelegramServer server;
  Connection conn(Scheme::http, "127.0.0.1", server.port(), 5.0);
  EXPECT_EQ(conn.request("POST", path_of(server, "getMe"), "", {}).status, 200);
  // The kept connection dies after the request went out: the server may
  // have acted on it, so it is not sent again on a new connection.
  server.script("sendMessage", TelegramReply::closed());
  const std::string body = "chat_id=1&text=once";
  EXPECT_THROW(conn.request("POST", path_of(server, "sendMessage"), body, form_headers(body)), ProtocolError);
  server.script("getMe", TelegramReply::closed());  // on a new connection
  EXPECT_THROW(conn.request("POST", path_of(server, "getMe"), "", {}), ProtocolError);
  conn.request("POST", path_of(server, "getMe"), "", {});
  server.script("getMe", TelegramReply::closed());
  EXPECT_THROW(conn.request("POST", path_of(server, "getMe"), "", {}), ProtocolError);
  EXPECT_EQ(server.count("sendMessage"), 1u);
  EXPECT_EQ(server.count("getMe"), 4u);

  // A connection the server closed while idle is opened again before the
  // request goes out.
  conn.request("POST", path_of(server, "getMe"), "", {});
  server.close_connections();
  ASSERT_TRUE(testing_support::wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(conn.request("POST", path_of(server, "getMe"), "", {}).status, 200);
  EXPECT_EQ(server.count("getMe"), 6u);
}

TEST(HttpConnectionTest, TlsChecksTheCertificateAgainstTheHostName) {
  TelegramServer server({.tls = true, .tls_names = {"api.example.test"}});

  Connection trusted(Scheme::https, "127.0.0.1", server.port(), 5.0);
  trusted.set_ca_file(server.ca_file());
  EXPECT_EQ(trusted.request("POST", path_of(server, "getMe"), "", {}).status, 200);

  Connection untrusted(Scheme::https, "127.0.0.1", server.port(), 5.0);
  try {
    untrusted.request("POST", path_of(server, "getMe"), "", {});
    ADD_FAILURE() << "an unknown authority was accepted";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::tls);
  }

  // Dialling 127.0.0.1 for a name: the name is the server name and what the
  // certificate must hold.
  ScopedTestNetwork network({.ca_file = server.ca_file()});
  DialingConnection named("api.example.test", server.port(), "127.0.0.1");
  EXPECT_EQ(named.request("POST", path_of(server, "getMe"), "", {{"Host", "api.example.test"}}).status, 200);
  EXPECT_EQ(server.calls().back().header("Host"), "api.example.test");

  DialingConnection wrong_name("api.other.test", server.port(), "127.0.0.1");
  try {
    wrong_name.request("POST", path_of(server, "getMe"), "", {});
    ADD_FAILURE() << "a certificate for another name was accepted";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::tls);
  }

  EXPECT_TRUE(tls_handshake_ok("api.example.test", "127.0.0.1", server.port(), 2.0));
  EXPECT_FALSE(tls_handshake_ok("api.other.test", "127.0.0.1", server.port(), 2.0));
}

TEST(HttpConnectionTest, TestRoutesDialElsewhereAndEndWithTheirScope) {
  TelegramServer server({.tls = true, .tls_names = {"bot.example.test"}});
  {
    ScopedTestNetwork network({.routes = {{"bot.example.test", 443, "127.0.0.1", server.port()}},
                               .ca_file = server.ca_file()});
    Connection conn(Scheme::https, "bot.example.test", std::nullopt, 5.0);
    EXPECT_EQ(conn.port(), 443);
    EXPECT_EQ(conn.request("POST", path_of(server, "getMe"), "", {}).status, 200);
  }
  Connection after(Scheme::https, "bot.example.test", std::nullopt, 2.0);
  EXPECT_THROW(after.request("POST", path_of(server, "getMe"), "", {}), SocketError);
  EXPECT_EQ(server.count(), 1u);
}

TEST(HttpConnectionTest, OneExchangeAtATimeAcrossThreads) {
  TelegramServer server;
  Connection conn(Scheme::http, "127.0.0.1", server.port(), 5.0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (conn.request("POST", path_of(server, "getMe"), "", {}).status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 30);
  for (const auto& call : server.calls()) EXPECT_EQ(call.connection, server.calls()[0].connection);
}

TEST(HttpErrorsTest, StatusErrorTextKeepsTheUrlOut) {
  HttpStatusError error("https://h/bot1:secret/getMe", 502, "Bad Gateway", {{"Retry-After", "3"}}, "<html>");
  EXPECT_STREQ(error.what(), "HTTP Error 502: Bad Gateway");
  EXPECT_EQ(error.url(), "https://h/bot1:secret/getMe");
  EXPECT_EQ(find_header(error.headers(), "retry-after"), "3");
  EXPECT_EQ(error.body(), "<html>");
  TransportError transport("[Errno 111] Connection refused");
  EXPECT_STREQ(transport.what(), "<urlopen error [Errno 111] Connection refused>");
  EXPECT_EQ(transport.reason(), "[Errno 111] Connection refused");
}

TEST(HttpUrlTest, SplitsUrls) {
  struct Case {
    std::string url, scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path, query;
  };
  const std::vector<Case> cases = {
      {"https://Api.Telegram.org/bot1:x/getMe", "https", "api.telegram.org", std::nullopt, "/bot1:x/getMe", ""},
      {"HTTP://127.0.0.1:8081/a?b=1#frag", "http", "127.0.0.1", 8081, "/a", "b=1"},
      {"http://user:pw@localhost:80", "http", "localhost", 80, "", ""},
      {"http://[::1]:9/x", "http", "::1", 9, "/x", ""},
      {"http://h:99999/", "http", "h", std::nullopt, "/", ""},
      {"http://h:12ab/", "http", "h", std::nullopt, "/", ""},
      {"ftp://files.example/x", "ftp", "files.example", std::nullopt, "/x", ""},
      {"/relative/path?q", "", std::nullopt, std::nullopt, "/relative/path", "q"},
      {"https:///nohost", "https", std::nullopt, std::nullopt, "/nohost", ""},
  };
  for (const Case& c : cases) {
    ParsedUrl parsed = parse_url(c.url);
    EXPECT_EQ(parsed.scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.path, c.path) << c.url;
    EXPECT_EQ(parsed.query, c.query) << c.url;
  }
}

}  // namespace
}  // namespace platform::http
