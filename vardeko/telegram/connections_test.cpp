// The client's kept connections, the endpoints they are made for, the IPv4
// pin of the cloud host and how one exchange ends.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/netfallback/pin.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"

namespace vardeko::telegram {
namespace {

using namespace testing_telegram;
using namespace std::chrono_literals;
using platform::http::HttpStatusError;
using platform::http::SocketError;

PreparedRequest request_for(const TelegramServer& server, std::string_view method, std::string body = {},
                            platform::http::Headers headers = {}) {
  return {.url = server.method_url(method), .method = "POST", .body = std::move(body), .headers = std::move(headers)};
}

TEST(TelegramConnectionsTest, OneKeptConnectionPerKind) {
  LocalBot bot;
  bot.client.get_me();
  bot.client.get_chat_member_count(-100);
  EXPECT_EQ(bot.client.connect_count(), 1);
  bot.client.get_updates(std::nullopt, 0);
  EXPECT_EQ(bot.client.connect_count(), 2);
  bot.client.get_me();
  bot.client.get_updates(std::nullopt, 0);
  EXPECT_EQ(bot.client.connect_count(), 2);

  auto calls = bot.server.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].connection, calls[1].connection);
  EXPECT_EQ(calls[0].connection, calls[3].connection);
  EXPECT_NE(calls[2].connection, calls[0].connection);
  EXPECT_EQ(calls[2].connection, calls[4].connection);

  // Dropping one kind leaves the other; closing drops both, and the client
  // goes on with new ones.
  bot.client._drop_conn("poll");
  bot.client.get_me();
  EXPECT_EQ(bot.client.connect_count(), 2);
  bot.client.get_updates(std::nullopt, 0);
  EXPECT_EQ(bot.client.connect_count(), 3);
  bot.client.close();
  bot.client.close();
  bot.client.get_me();
  bot.client.get_updates(std::nullopt, 0);
  EXPECT_EQ(bot.client.connect_count(), 5);
  bot.client._drop_conn("other");  // a kind without a slot drops both
  bot.client.get_me();
  EXPECT_EQ(bot.client.connect_count(), 6);
}

TEST(TelegramConnectionsTest, LocalModeSendsPlainHttpToItsOwnServerOnly) {
  LocalBot bot;
  bot.client.get_me();
  auto call = bot.server.calls().at(0);
  EXPECT_EQ(call.header("Host"), "127.0.0.1");  // without the port
  EXPECT_EQ(call.header("Connection"), "keep-alive");
  EXPECT_EQ(call.header("Accept-Encoding"), "identity");
  EXPECT_EQ(call.header("Content-Length"), "0");
  EXPECT_FALSE(call.header("Content-Type"));

  const int port = bot.server.port();
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(port) + "/bot1/getMe", true},
      {"http://127.0.0.1:" + std::to_string(port + 1) + "/bot1/getMe", false},
      {"http://localhost:" + std::to_string(port) + "/bot1/getMe", false},
      {"http://127.0.0.1/bot1/getMe", false},
      {"https://anything.example/bot1/getMe", true},
      {"ftp://127.0.0.1:" + std::to_string(port) + "/x", false},
      {"https:///nohost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bot.client._url_allowed(platform::http::parse_url(c.url)), c.allowed) << c.url;
  }
  EXPECT_EQ(error_of<TelegramError>([&] {
              bot.client._open_request({.url = "http://localhost:" + std::to_string(port) + "/x"});
            }),
            "refusing non-https Telegram URL");

  TelegramClient cloud(bot.server.token());
  EXPECT_FALSE(cloud._url_allowed(platform::http::parse_url(bot.server.method_url("getMe"))));
  EXPECT_TRUE(cloud._url_allowed(platform::http::parse_url("https://api.telegram.org/bot1/getMe")));
  EXPECT_EQ(bot.client.connect_count(), 1);
  EXPECT_EQ(cloud.connect_count(), 0);
}

TEST(TelegramConnectionsTest, HeadersOfTheExchange) {
  LocalBot bot;
  bot.client._open_request(request_for(bot.server, "sendMessage", "chat_id=1&text=a"));
  bot.client._open_request(request_for(bot.server, "sendMessage", "{\"chat_id\":1,\"text\":\"b\"}",
                                       {{"content-TYPE", "application/json"}, {"Content-Length", "999"}}));
  auto calls = bot.server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].header("Content-Length"), "16");
  EXPECT_EQ(calls[0].field("text"), "a");
  EXPECT_EQ(calls[1].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[1].header("Content-Length"), "24");
  EXPECT_EQ(calls[1].field("text"), "b");
}

TEST(TelegramConnectionsTest, RedirectsErrorStatusesAndClosingAnswersDropTheConnection) {
  LocalBot bot;
  bot.server.script("getMe", TelegramReply::http(302, "elsewhere").with_header("Location", "https://example.org/"));
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client._open_request(request_for(bot.server, "getMe")); }),
            "refusing redirect from Telegram (302)");
  EXPECT_EQ(bot.server.count(), 1u);  // not followed

  bot.server.script("getMe", TelegramReply::error(404, "Not Found"));
  try {
    bot.client._open_request(request_for(bot.server, "getMe"));
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.url(), bot.server.method_url("getMe"));
    EXPECT_EQ(e.body(), R"({"ok":false,"error_code":404,"description":"Not Found"})");
    EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
  }

  bot.server.script("getMe", TelegramReply::ok(true).with_header("Connection", "Close"));
  EXPECT_EQ(bot.client._open_request(request_for(bot.server, "getMe")).read(), R"({"ok":true,"result":true})");
  bot.server.script("getMe", TelegramReply::http(200, ""));
  BodyResponse empty = bot.client._open_request(request_for(bot.server, "getMe"));
  EXPECT_EQ(empty.read(), "");
  empty.close();
  EXPECT_THROW(empty.read(), ValueError);

  auto calls = bot.server.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i].connection, calls[i - 1].connection) << i;
  EXPECT_EQ(bot.client.connect_count(), 4);
}

TEST(TelegramConnectionsTest, ALargerTimeoutGovernsTheReusedConnection) {
  LocalBot bot({}, 1);
  bot.client.get_me();
  bot.server.script("getMe", TelegramReply::ok(nlohmann::json::object()).after(1500ms));
  EXPECT_NO_THROW(bot.client._open_request(request_for(bot.server, "getMe"), 4.0));
  EXPECT_EQ(bot.client.connect_count(), 1);
  bot.server.script("getMe", TelegramReply::ok(nlohmann::json::object()).after(2500ms));
  EXPECT_THROW(bot.client._open_request(request_for(bot.server, "getMe"), 1.0), SocketError);
  EXPECT_EQ(bot.client.connect_count(), 1);
  bot.client.get_me();
  EXPECT_EQ(bot.client.connect_count(), 2);
}

TEST(TelegramConnectionsTest, AServerClosingWithoutAnswerIsASocketErrorOverAProtocolError) {
  LocalBot bot;
  bot.server.script("getMe", TelegramReply::closed());
  try {
    bot.client._open_request(request_for(bot.server, "getMe"));
    ADD_FAILURE() << "no error";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Remote end closed connection without response");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const platform::http::ProtocolError& cause) {
      EXPECT_STREQ(cause.what(), "Remote end closed connection without response");
    }
  }
  bot.client.get_me();
  EXPECT_EQ(bot.client.connect_count(), 2);
}

TEST(TelegramConnectionsTest, ALocalServerThatIsNotRunning) {
  FakeClock clock;
  netfallback::ScopedNetfallback fallback;
  TelegramClient client("123456:" + std::string(24, 'A'),
                        {.api_base = "http://127.0.0.1:" + std::to_string(closed_port()), .clock = &clock});
  try {
    client.get_me();
    ADD_FAILURE() << "no error";
  } catch (const TelegramError& e) {
    EXPECT_STREQ(e.what(), "the local bot server is not running. Run vardeko bot-api status.");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const SocketError& cause) {
      EXPECT_EQ(cause.kind(), SocketError::Kind::refused);
    }
  }
  EXPECT_TRUE(clock.sleeps().empty());  // not repeated
  EXPECT_EQ(netfallback::_streak(123456), 0);
}

// The cloud endpoint, reached through test routes: by name, or pinned to an
// IPv4 address, always verified for its name.
class CloudConnectionsTest : public ::testing::Test {
 protected:
  FakeClock clock;
  netfallback::ScopedNetfallback fallback{{.clock = &clock}};
  TelegramServer server{{.tls = true, .tls_names = {"api.telegram.org"}}};
  platform::http::ScopedTestNetwork network{{.routes = {{"api.telegram.org", 443, "127.0.0.1", server.port()},
                                                        {"127.0.0.1", 443, "127.0.0.1", server.port()}},
                                             .ca_file = server.ca_file()}};
  TelegramClient client{server.token(), {.clock = &clock}};
};

TEST_F(CloudConnectionsTest, APinDialsTheAddressUnderTheNameAndEnds) {
  EXPECT_FALSE(client.is_local());
  EXPECT_EQ(client._method_url("getMe"), "https://api.telegram.org/bot" + server.token() + "/getMe");
  EXPECT_EQ(client.get_me().value("id", 0LL), server.bot_id());
  client.get_me();
  EXPECT_EQ(client.connect_count(), 1);
  EXPECT_FALSE(client._pin_for("api.telegram.org"));

  fallback.arm_pin("127.0.0.1");
  EXPECT_EQ(client._pin_for("api.telegram.org"), "127.0.0.1");
  EXPECT_FALSE(client._pin_for("example.org"));
  auto pinned = client._new_connection("api.telegram.org", 2.0);
  ASSERT_TRUE(dynamic_cast<PinnedHTTPSConnection*>(pinned.get()));
  EXPECT_EQ(dynamic_cast<PinnedHTTPSConnection*>(pinned.get())->_pin_ip(), "127.0.0.1");
  EXPECT_EQ(pinned->host(), "api.telegram.org");
  EXPECT_EQ(pinned->port(), 443);

  client.get_me();
  EXPECT_EQ(client.connect_count(), 2);
  client.get_updates(std::nullopt, 0);
  EXPECT_EQ(client.connect_count(), 3);
  client.get_me();
  EXPECT_EQ(client.connect_count(), 3);
  auto calls = server.calls();
  EXPECT_EQ(calls.back().header("Host"), "api.telegram.org");
  EXPECT_NE(calls[2].connection, calls[1].connection);
  EXPECT_EQ(calls[4].connection, calls[2].connection);

  clock.advance(static_cast<double>(config::transport().IPV4_PIN_SECONDS));
  client.get_me();
  EXPECT_EQ(client.connect_count(), 4);
  EXPECT_EQ(netfallback::take_lines(),
            (std::vector<std::string>{std::string(netfallback::PIN_LINE), std::string(netfallback::END_LINE)}));
}

TEST_F(CloudConnectionsTest, APinnedCertificateMustHoldTheNameNotTheAddress) {
  // This server's certificate holds 127.0.0.1 and localhost but not the
  // cloud host: pinned to 127.0.0.1 the handshake must still fail.
  TelegramServer other({.token = server.token(), .tls = true});
  platform::http::ScopedTestNetwork elsewhere({.routes = {{"127.0.0.1", 443, "127.0.0.1", other.port()}},
                                              .ca_file = other.ca_file()});
  fallback.arm_pin("127.0.0.1");
  std::string text = error_of<TransientTelegramError>([&] { client.get_me(); });
  EXPECT_TRUE(text.starts_with("getMe socket error: ")) << text;
  EXPECT_EQ(other.count(), 0u);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 1.5}));
}

TEST_F(CloudConnectionsTest, RefusedConnectionsAreReportedAndSuccessResetsTheCount) {
  platform::http::ScopedTestNetwork down({.routes = {{"api.telegram.org", 443, "127.0.0.1", closed_port()}}});
  std::string text = error_of<TransientTelegramError>([&] { client.get_me(); });
  EXPECT_TRUE(text.starts_with("getMe socket error: ")) << text;
  EXPECT_EQ(netfallback::_streak(client.bot_id()), 3);
  EXPECT_EQ(client.connect_count(), 3);
}

TEST_F(CloudConnectionsTest, ASuccessStartsTheCountOver) {
  {
    platform::http::ScopedTestNetwork down({.routes = {{"api.telegram.org", 443, "127.0.0.1", closed_port()}}});
    EXPECT_THROW(client.get_me(), TransientTelegramError);
  }
  EXPECT_EQ(netfallback::_streak(client.bot_id()), 3);
  client.get_me();
  EXPECT_EQ(netfallback::_streak(client.bot_id()), 0);
}

TEST(TelegramConnectionsTest, AConnectionMakerServesTlsWithItsOwnAuthority) {
  TelegramServer server({.tls = true});
  std::vector<std::string> made;
  ConnectionMaker maker = [&](const std::string& host, std::optional<double> timeout) {
    made.push_back(host);
    auto conn = std::make_shared<platform::http::Connection>(platform::http::Scheme::https, "127.0.0.1",
                                                             server.port(), timeout);
    conn->set_ca_file(server.ca_file());
    return conn;
  };
  TelegramClient client(server.token(), {.connection_maker = maker});
  EXPECT_EQ(client.get_me().value("id", 0LL), server.bot_id());
  client.get_me();
  EXPECT_EQ(made, std::vector<std::string>{"api.telegram.org"});
  EXPECT_EQ(server.calls().at(0).header("Host"), "api.telegram.org");
}

TEST(TelegramConnectionsTest, RetargetKeepsOrDropsTheConnections) {
  LocalBot bot;
  TelegramServer second({.token = bot.server.token()});
  bot.client.get_me();
  bot.client.retarget(bot.server.base_url() + "/");
  bot.client.get_me();
  EXPECT_EQ(bot.client.connect_count(), 1);

  EXPECT_THROW(bot.client.retarget("http://example.org:80"), TelegramError);
  EXPECT_EQ(bot.client.api_base(), bot.server.base_url());

  bot.client.retarget("http://localhost:" + std::to_string(second.port()));
  EXPECT_EQ(bot.client.api_base(), "http://localhost:" + std::to_string(second.port()));
  bot.client.get_me();
  EXPECT_EQ(bot.client.connect_count(), 2);
  EXPECT_EQ(second.count("getMe"), 1u);
  EXPECT_EQ(second.calls().at(0).header("Host"), "localhost");

  bot.client.retarget(std::nullopt);
  EXPECT_FALSE(bot.client.is_local());
  EXPECT_FALSE(bot.client.api_base());
}

TEST(TelegramConnectionsTest, SendsGoOnWhileAPollWaitsAndRetireEndsEverything) {
  LocalBot bot;
  std::atomic<bool> poll_done{false};
  std::thread poller([&] {
    try {
      bot.client.get_updates(std::nullopt, 2);
    } catch (...) {
    }
    poll_done = true;
  });
  ASSERT_TRUE(bot.server.wait_for_call("getUpdates"));
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        bot.client.get_chat_member_count(42);
        ++sent;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent, 20);
  EXPECT_FALSE(poll_done);  // the poll still waits on its own connection
  EXPECT_EQ(bot.client.connect_count(), 2);

  auto before = std::chrono::steady_clock::now();
  bot.client.retire();  // does not wait for the poll
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  poller.join();
  EXPECT_THROW(bot.client.get_me(), bot_credentials::CredentialError);
}

}  // namespace
}  // namespace vardeko::telegram
