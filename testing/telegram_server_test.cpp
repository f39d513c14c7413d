#include "testing/telegram_server.hpp"

#include "testing/support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace testing_support {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<httplib::Client> client_for(const TelegramServer& server, std::string base = {}) {
  auto client = std::make_unique<httplib::Client>(base.empty() ? server.base_url() : base);
  if (server.tls()) {
    client->set_ca_cert_path(server.ca_file().string());
    client->enable_server_certificate_verification(true);
  }
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  client->set_read_timeout(10, 0);
  return client;
}

std::string path_of(const TelegramServer& server, std::string_view method) {
  return "/bot" + server.token() + "/" + std::string(method);
}

httplib::Result post_form(httplib::Client& client, const std::string& path, const std::string& body) {
  return client.Post(path.c_str(), body, "application/x-www-form-urlencoded");
}

json body_of(const httplib::Result& result) { return json::parse(result->body); }

// A bare TCP connection to the server, for checking bytes on the wire that an
// HTTP client library would hide.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view data) { ASSERT_EQ(::write(fd_, data.data(), data.size()), ssize_t(data.size())); }
  // Reads until `marker` has arrived (or, with an empty marker, until the
  // server closes); false when `wait` passed first.
  bool read_until(std::string_view marker, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (marker.empty() || received.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return marker.empty();
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string received;

 private:
  int fd_;
  bool connected_ = false;
};

TEST(TelegramServer, AnswersGetMeOverPlainHttpAndRecordsTheCall) {
  TelegramServer server;
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(server.ca_file().empty());
  EXPECT_EQ(server.method_url("getMe"), server.base_url() + "/bot" + server.token() + "/getMe");
  auto client = client_for(server);

  auto result = client->Post(path_of(server, "getMe").c_str(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  json reply = body_of(result);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["result"]["id"], server.bot_id());
  EXPECT_EQ(reply["result"]["id"], 123456789);
  EXPECT_EQ(reply["result"]["is_bot"], true);

  auto calls = server.calls("getMe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].http_method, "POST");
  EXPECT_EQ(calls[0].method, "getMe");
  EXPECT_EQ(calls[0].token, server.token());
  EXPECT_TRUE(calls[0].fields.empty());
  EXPECT_EQ(calls[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(calls[0].header("REMOTE_PORT"));
  EXPECT_GT(calls[0].remote_port, 0);
  EXPECT_EQ(calls[0].connection, 1);
}

TEST(TelegramServer, KeptConnectionsCarryManyCallsAndEachClientHasItsOwn) {
  TelegramServer server;
  auto first = client_for(server);
  auto second = client_for(server);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(post_form(*first, path_of(server, "getMe"), ""));
  ASSERT_TRUE(post_form(*second, path_of(server, "getMe"), ""));
  ASSERT_TRUE(post_form(*first, path_of(server, "logOut"), ""));

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 9u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(calls[i].connection, 1) << i;
  EXPECT_EQ(calls[7].connection, 2);
  EXPECT_EQ(calls[8].connection, 1);
  EXPECT_EQ(calls[8].remote_port, calls[0].remote_port);
  EXPECT_EQ(server.open_connections(), 2u);

  // A server closing idle connections: the next call comes over a new one.
  server.close_connections();
  EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }));
  ASSERT_TRUE(post_form(*first, path_of(server, "getMe"), ""));
  EXPECT_EQ(server.calls().back().connection, 3);
}

TEST(TelegramServer, RecordsFormFieldsInOrderAndConfirmsSentMessages) {
  TelegramServer server;
  auto client = client_for(server);
  const std::string body = "chat_id=42&text=%3Cb%3Ehi%3C%2Fb%3E+there+%26amp%3B+%C3%A9&parse_mode=HTML&empty=";

  auto first = post_form(*client, path_of(server, "sendMessage"), body);
  auto second = post_form(*client, path_of(server, "sendMessage"), "chat_id=-100123&text=plain+%3Cb%3E");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  json one = body_of(first)["result"];
  json two = body_of(second)["result"];
  EXPECT_EQ(two["message_id"].get<int>(), one["message_id"].get<int>() + 1);
  EXPECT_EQ(one["chat"]["id"], 42);
  EXPECT_EQ(one["chat"]["type"], "private");
  EXPECT_EQ(two["chat"]["type"], "supergroup");
  EXPECT_GT(one["date"].get<std::int64_t>(), 1600000000);
  EXPECT_EQ(one["text"], "hi there & \u00e9");  // HTML is shown as its text
  EXPECT_EQ(two["text"], "plain <b>");            // without parse_mode it stays as sent

  auto call = server.calls("sendMessage").at(0);
  EXPECT_EQ(call.body, body);
  EXPECT_EQ(call.fields, (std::vector<std::pair<std::string, std::string>>{
                             {"chat_id", "42"},
                             {"text", "<b>hi</b> there &amp; \u00e9"},
                             {"parse_mode", "HTML"},
                             {"empty", ""}}));
  EXPECT_EQ(call.field("text"), "<b>hi</b> there &amp; \u00e9");
  EXPECT_FALSE(call.field("missing"));
}

TEST(TelegramServer, AcceptsGetWithQueryAndJsonBodies) {
  TelegramServer server;
  auto client = client_for(server);

  auto got = client->Get((path_of(server, "getChatMember") + "?chat_id=-5&user_id=77").c_str());
  ASSERT_TRUE(got);
  EXPECT_EQ(body_of(got)["result"]["status"], "member");
  EXPECT_EQ(body_of(got)["result"]["user"]["id"], 77);
  auto get_call = server.calls("getChatMember").at(0);
  EXPECT_EQ(get_call.http_method, "GET");
  EXPECT_EQ(get_call.field("chat_id"), "-5");

  auto posted = client->Post(path_of(server, "setMyCommands").c_str(),
                             R"({"commands":[{"command":"start","description":"Begin"}],"language_code":"en"})",
                             "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, R"({"ok":true,"result":true})");
  auto json_call = server.calls("setMyCommands").at(0);
  EXPECT_EQ(json_call.field("commands"), R"([{"command":"start","description":"Begin"}])");
  EXPECT_EQ(json_call.field("language_code"), "en");

  auto ordered = client->Post(path_of(server, "sendMessage").c_str(), R"({"text":"hi","chat_id":5,"silent":true})",
                              "application/json; charset=utf-8");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(body_of(ordered)["result"]["text"], "hi");
  EXPECT_EQ(server.calls("sendMessage").at(0).fields,
            (std::vector<std::pair<std::string, std::string>>{{"text", "hi"}, {"chat_id", "5"}, {"silent", "true"}}));

  auto bad = client->Post(path_of(server, "setMyCommands").c_str(), "[1,2]", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"ok":false,"error_code":400,"description":"Bad Request: the JSON body is not an object"})");
}

TEST(TelegramServer, RecordsMultipartFieldsAndFilesAndConfirmsMedia) {
  TelegramServer server;
  auto client = client_for(server);
  const std::string jpeg = std::string("\xFF\xD8\xFF\x00\r\n--x\r\n", 10) + std::string(3000, 'j');

  auto photo = client->Post(path_of(server, "setMyProfilePhoto").c_str(),
                            httplib::MultipartFormDataItems{
                                {"photo", R"({"type":"static","photo":"attach://photo"})", "", ""},
                                {"photo", jpeg, "profile.jpg", "image/jpeg"}});
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->body, R"({"ok":true,"result":true})");
  auto call = server.calls("setMyProfilePhoto").at(0);
  EXPECT_TRUE(call.body.empty());
  EXPECT_EQ(call.fields, (std::vector<std::pair<std::string, std::string>>{
                             {"photo", R"({"type":"static","photo":"attach://photo"})"}}));
  ASSERT_EQ(call.files.size(), 1u);
  EXPECT_EQ(call.files[0].field, "photo");
  EXPECT_EQ(call.files[0].filename, "profile.jpg");
  EXPECT_EQ(call.files[0].content_type, "image/jpeg");
  EXPECT_EQ(call.files[0].data, jpeg);

  auto document = client->Post(path_of(server, "sendDocument").c_str(),
                               httplib::MultipartFormDataItems{{"chat_id", "42", "", ""},
                                                               {"caption", "<i>notes</i>", "", ""},
                                                               {"parse_mode", "HTML", "", ""},
                                                               {"document", "hello", "notes.txt", "text/plain"}});
  ASSERT_TRUE(document);
  json sent = body_of(document)["result"];
  EXPECT_EQ(sent["document"]["file_name"], "notes.txt");
  EXPECT_EQ(sent["document"]["mime_type"], "text/plain");
  EXPECT_EQ(sent["document"]["file_size"], 5);
  EXPECT_EQ(sent["caption"], "notes");
  EXPECT_FALSE(sent.contains("text"));

  auto picture = client->Post(path_of(server, "sendPhoto").c_str(),
                              httplib::MultipartFormDataItems{{"chat_id", "42", "", ""},
                                                              {"photo", "png", "a.png", "image/png"}});
  ASSERT_TRUE(picture);
  json photo_message = body_of(picture)["result"];
  ASSERT_TRUE(photo_message["photo"].is_array());
  EXPECT_EQ(photo_message["photo"].size(), 2u);
  EXPECT_FALSE(photo_message.contains("caption"));

  auto voice = client->Post(path_of(server, "sendVoice").c_str(),
                            httplib::MultipartFormDataItems{{"chat_id", "42", "", ""},
                                                            {"voice", "ogg", "v.ogg", "audio/ogg"}});
  ASSERT_TRUE(voice);
  EXPECT_EQ(body_of(voice)["result"]["voice"]["mime_type"], "audio/ogg");

  auto missing = client->Post(path_of(server, "sendVideo").c_str(),
                              httplib::MultipartFormDataItems{{"chat_id", "42", "", ""}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body,
            R"({"ok":false,"error_code":400,"description":"Bad Request: there is no video in the request"})");
}

TEST(TelegramServer, UsualAnswersOfTheBotMethods) {
  TelegramServer server;
  auto client = client_for(server);
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"deleteMessage", "chat_id=1&message_id=2", 200, R"({"ok":true,"result":true})"},
      {"sendChatAction", "chat_id=1&action=typing", 200, R"({"ok":true,"result":true})"},
      {"deleteMyCommands", "", 200, R"({"ok":true,"result":true})"},
      {"logOut", "", 200, R"({"ok":true,"result":true})"},
      {"getChatMemberCount", "chat_id=-9", 200, R"({"ok":true,"result":2})"},
      {"getMyName", "language_code=", 200, R"({"ok":true,"result":{"name":"Vardeko Test Bot"}})"},
      {"setMyName", "name=Atlas&language_code=", 200, R"({"ok":true,"result":true})"},
      {"getMyName", "language_code=", 200, R"({"ok":true,"result":{"name":"Atlas"}})"},
      {"sendMessage", "text=hi", 400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat_id is empty"})"},
      {"sendMessage", "chat_id=1&text=", 400,
       R"({"ok":false,"error_code":400,"description":"Bad Request: message text is empty"})"},
      {"sendMessage", "chat_id=%40somechannel&text=x", 400,
       R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
      {"getFile", "file_id=nope", 400, R"({"ok":false,"error_code":400,"description":"Bad Request: invalid file_id"})"},
      {"noSuchMethod", "", 404, R"({"ok":false,"error_code":404,"description":"Not Found"})"},
  };
  for (const auto& c : cases) {
    auto result = post_form(*client, path_of(server, c.method), c.body);
    ASSERT_TRUE(result) << c.method;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(result->body, c.reply) << c.method << " " << c.body;
  }
  // Method names are matched without regard to case, as Telegram does.
  auto shouted = post_form(*client, path_of(server, "GETME"), "");
  ASSERT_TRUE(shouted);
  EXPECT_EQ(body_of(shouted)["result"]["id"], server.bot_id());

  auto stray = client->Get("/nothing/here");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status, 404);
  EXPECT_EQ(stray->body, R"({"ok":false,"error_code":404,"description":"Not Found"})");
}

TEST(TelegramServer, RefusesAnotherTokenWithoutUsingTheScript) {
  TelegramServer server({.token = "555:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
  EXPECT_EQ(server.bot_id(), 555);
  server.script("getMe", TelegramReply::error(500, "Internal Server Error"));
  auto client = client_for(server);

  auto refused = post_form(*client, "/bot556:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/getMe", "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
  EXPECT_EQ(server.calls("getMe").at(0).token, "556:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(server.scripted_left("getMe"), 1u);

  auto download = client->Get("/file/bot556:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/x.txt");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 401);

  auto scripted = post_form(*client, path_of(server, "getMe"), "");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 500);
  EXPECT_EQ(server.scripted_left("getMe"), 0u);
}

TEST(TelegramServer, ScriptedRepliesComeInOrderThenTheUsualAnswer) {
  TelegramServer server;
  auto client = client_for(server);
  struct Step {
    TelegramReply reply;
    int status;
    std::string body;
    std::string retry_after;  // the header, "" when absent
  };
  const std::vector<Step> steps = {
      {TelegramReply::error(429, "Too Many Requests: retry after 3", 3), 429,
       R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})",
       "3"},
      {TelegramReply::http(429, "").with_header("Retry-After", " 7.5 "), 429, "", "7.5"},
      {TelegramReply::http(502, "<html>Bad Gateway</html>", "text/html"), 502, "<html>Bad Gateway</html>", ""},
      {TelegramReply::error(503, "Service Unavailable"), 503,
       R"({"ok":false,"error_code":503,"description":"Service Unavailable"})", ""},
      {TelegramReply::not_ok(400, "Bad Request: message to delete not found"), 200,
       R"({"ok":false,"error_code":400,"description":"Bad Request: message to delete not found"})", ""},
      {TelegramReply::garbled(), 200, "<html><body>upstream hiccup</body></html>", ""},
      {TelegramReply::garbled(""), 200, "", ""},
      {TelegramReply::ok(json{{"message_id", 7}, {"date", 1}, {"text", "x"}}), 200,
       R"({"ok":true,"result":{"date":1,"message_id":7,"text":"x"}})", ""},
      {TelegramReply::http(200, R"({"ok":true})", "application/json"), 200, R"({"ok":true})", ""},
  };
  for (const auto& step : steps) server.script("sendMessage", step.reply);
  server.script("sendMessage", TelegramReply::error(409, "Conflict"), 2);
  EXPECT_EQ(server.scripted_left("SENDMESSAGE"), steps.size() + 2);

  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto result = post_form(*client, path_of(server, "sendMessage"), "chat_id=1&text=x");
    ASSERT_TRUE(result) << i;
    EXPECT_EQ(result->status, steps[i].status) << i;
    EXPECT_EQ(result->body, steps[i].body) << i;
    EXPECT_EQ(result->get_header_value("Retry-After"), steps[i].retry_after) << i;
  }
  for (int i = 0; i < 2; ++i) {
    auto result = post_form(*client, path_of(server, "sendMessage"), "chat_id=1&text=x");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 409);
  }
  auto usual = post_form(*client, path_of(server, "sendMessage"), "chat_id=1&text=x");
  ASSERT_TRUE(usual);
  EXPECT_EQ(body_of(usual)["result"]["text"], "x");
  // Error statuses did not cost the client its connection.
  auto calls = server.calls("sendMessage");
  EXPECT_EQ(calls.front().connection, calls.back().connection);
}

TEST(TelegramServer, DefaultRepliesReplaceTheUsualAnswerUntilReset) {
  TelegramServer server;
  auto client = client_for(server);
  server.set_default("getChatMemberCount", TelegramReply::ok(json(5.0)));
  for (int i = 0; i < 2; ++i) {
    auto result = post_form(*client, path_of(server, "getChatMemberCount"), "chat_id=1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, R"({"ok":true,"result":5.0})");
  }
  server.script("getChatMemberCount", TelegramReply::ok(json(true)));
  EXPECT_EQ(post_form(*client, path_of(server, "getChatMemberCount"), "chat_id=1")->body,
            R"({"ok":true,"result":true})");
  server.reset_default("getChatMemberCount");
  EXPECT_EQ(post_form(*client, path_of(server, "getChatMemberCount"), "chat_id=1")->body,
            R"({"ok":true,"result":2})");
}

TEST(TelegramServer, HangsUpWithoutAnswerAndTheNextCallGetsAFreshConnection) {
  TelegramServer server;
  server.script("getMe", TelegramReply::closed());
  auto client = client_for(server);

  auto lost = post_form(*client, path_of(server, "getMe"), "");
  EXPECT_FALSE(lost);
  auto next = post_form(*client, path_of(server, "getMe"), "");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  auto calls = server.calls("getMe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].connection, calls[1].connection);
}

TEST(TelegramServer, DelaysAndClosesAfterAnsweringWhenScripted) {
  TelegramServer server;
  server.script("getMe", TelegramReply::ok(json::object()).after(300ms).then_close());
  auto client = client_for(server);

  auto started = std::chrono::steady_clock::now();
  auto slow = post_form(*client, path_of(server, "getMe"), "");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, R"({"ok":true,"result":{}})");
  EXPECT_EQ(slow->get_header_value("Connection"), "close");
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }));

  ASSERT_TRUE(post_form(*client, path_of(server, "getMe"), ""));
  auto calls = server.calls();
  EXPECT_NE(calls[0].connection, calls[1].connection);
}

TEST(TelegramServer, SpeaksToAPlainKeepAliveClientOnTheWire) {
  TelegramServer server;
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.connected());
  // What the bridge's client sends: the host without port, keep-alive, no
  // content coding, a form body.
  const std::string request = "POST " + path_of(server, "sendChatAction") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n"
                              "Connection: keep-alive\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 23\r\n\r\nchat_id=5&action=typing";
  raw.send(request);
  ASSERT_TRUE(raw.read_until(R"({"ok":true,"result":true})"));
  EXPECT_EQ(raw.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.received;
  EXPECT_NE(raw.received.find("Content-Length: 25\r\n"), std::string::npos) << raw.received;
  EXPECT_EQ(raw.received.find("Content-Encoding"), std::string::npos);

  // The same connection carries the next call; a large upload that asks to
  // continue first is told to go on at once.
  raw.received.clear();
  const std::string body = "chat_id=5&text=" + std::string(5000, 'a');
  raw.send("POST " + path_of(server, "sendMessage") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
  ASSERT_TRUE(raw.read_until("HTTP/1.1 100 Continue\r\n\r\n", 500ms)) << raw.received;
  raw.send(body);
  ASSERT_TRUE(raw.read_until(std::string(5000, 'a') + "\"}}"));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].connection, calls[1].connection);
  EXPECT_EQ(calls[0].header("Host"), "127.0.0.1");
  EXPECT_EQ(calls[1].field("text"), std::string(5000, 'a'));

  // Told to close after its answer, the server ends the connection itself.
  server.script("getMe", TelegramReply::ok(json::object()).then_close());
  raw.received.clear();
  raw.send("POST " + path_of(server, "getMe") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(raw.read_until(""));
  EXPECT_NE(raw.received.find("Connection: close\r\n"), std::string::npos) << raw.received;
  EXPECT_NE(raw.received.find(R"({"ok":true,"result":{}})"), std::string::npos) << raw.received;
}

TEST(TelegramServer, LongPollWakesWhenAnUpdateIsPushed) {
  TelegramServer server;
  auto client = client_for(server);
  std::thread pusher([&] {
    // Push only once the poll is waiting at the server.
    ASSERT_TRUE(server.wait_for_call("getUpdates"));
    server.push_text(42, "hello");
  });
  auto started = std::chrono::steady_clock::now();
  auto result = post_form(*client, path_of(server, "getUpdates"), "timeout=30");
  auto took = std::chrono::steady_clock::now() - started;
  pusher.join();
  ASSERT_TRUE(result);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(result->body.rfind(R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":)", 0), 0u)
      << result->body;
  json updates = body_of(result)["result"];
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["update_id"], 1);
  EXPECT_EQ(updates[0]["message"]["text"], "hello");
  EXPECT_EQ(updates[0]["message"]["chat"]["id"], 42);
  EXPECT_EQ(updates[0]["message"]["from"]["id"], 42);
  EXPECT_EQ(updates[0]["message"]["chat"]["type"], "private");
}

TEST(TelegramServer, LongPollAnswersAnEmptyListWhenItsTimeoutPasses) {
  TelegramServer server;
  auto client = client_for(server);
  auto started = std::chrono::steady_clock::now();
  auto result = post_form(*client, path_of(server, "getUpdates"), "timeout=1");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"ok":true,"result":[]})");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);

  // Without a timeout the poll answers at once.
  started = std::chrono::steady_clock::now();
  ASSERT_TRUE(post_form(*client, path_of(server, "getUpdates"), ""));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(TelegramServer, OffsetConfirmsEarlierUpdatesForGood) {
  TelegramServer server;
  auto client = client_for(server);
  EXPECT_EQ(server.push_update(json{{"message", {{"text", "a"}}}}), 1);
  EXPECT_EQ(server.push_update(json{{"update_id", 10}, {"message", {{"text", "b"}}}}), 10);
  EXPECT_EQ(server.push_update(json{{"message", {{"text", "c"}}}}), 11);
  EXPECT_EQ(server.push_update(json{{"update_id", 5}, {"message", {{"text", "d"}}}}), 5);

  auto ids = [&](const std::string& form) {
    auto result = post_form(*client, path_of(server, "getUpdates"), form);
    json reply = body_of(result);
    std::vector<int> out;
    for (const auto& update : reply["result"]) out.push_back(update["update_id"].get<int>());
    return out;
  };
  EXPECT_EQ(ids("timeout=0"), (std::vector<int>{1, 5, 10, 11}));
  EXPECT_EQ(ids("timeout=0"), (std::vector<int>{1, 5, 10, 11}));  // nothing confirmed yet
  EXPECT_EQ(ids("timeout=0&limit=2"), (std::vector<int>{1, 5}));
  EXPECT_EQ(ids("timeout=0&offset=0"), (std::vector<int>{1, 5, 10, 11}));
  EXPECT_EQ(ids("timeout=0&offset=6"), (std::vector<int>{10, 11}));
  EXPECT_EQ(ids("timeout=0"), (std::vector<int>{10, 11}));  // 1 and 5 are gone
  EXPECT_EQ(server.pending_updates(), 2u);
  EXPECT_EQ(ids("timeout=0&offset=12"), (std::vector<int>{}));
  EXPECT_EQ(server.pending_updates(), 0u);

  auto polls = server.calls("getUpdates");
  EXPECT_EQ(polls.back().field("offset"), "12");
  EXPECT_EQ(polls.front().fields, (std::vector<std::pair<std::string, std::string>>{{"timeout", "0"}}));
}

TEST(TelegramServer, ANewerPollEndsAWaitingOneWithAConflict) {
  TelegramServer server;
  auto waiting = client_for(server);
  auto newer = client_for(server);
  std::optional<httplib::Result> first;
  std::thread poller([&] { first.emplace(post_form(*waiting, path_of(server, "getUpdates"), "timeout=30")); });
  ASSERT_TRUE(server.wait_for_call("getUpdates"));
  auto second = post_form(*newer, path_of(server, "getUpdates"), "timeout=0");
  poller.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->status, 409);
  EXPECT_EQ((*first)->body,
            R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request; make sure that only one bot instance is running"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"ok":true,"result":[]})");
}

TEST(TelegramServer, ScriptedFailuresApplyToGetUpdates) {
  TelegramServer server;
  server.push_text(-100, "in a group", 7);
  server.script("getUpdates", TelegramReply::error(409, "Conflict: terminated by other getUpdates request"));
  server.script("getUpdates", TelegramReply::ok(json::object()));
  auto client = client_for(server);

  auto conflict = post_form(*client, path_of(server, "getUpdates"), "timeout=5");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409);
  EXPECT_EQ(post_form(*client, path_of(server, "getUpdates"), "timeout=5")->body, R"({"ok":true,"result":{}})");
  json updates = body_of(post_form(*client, path_of(server, "getUpdates"), "timeout=5"))["result"];
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["message"]["chat"]["type"], "supergroup");
  EXPECT_EQ(updates[0]["message"]["from"]["id"], 7);
}

TEST(TelegramServer, ServesRegisteredFilesThroughGetFileAndDownloads) {
  TelegramServer server;
  const std::string data = std::string("binary\0data", 11) + std::string(70000, 'z');
  server.add_file("F1", "documents/file_1 name.bin", data);
  server.add_file("F2", "photos/big.jpg", "small", {.reported_size = 999999999});
  auto client = client_for(server);

  auto info = post_form(*client, path_of(server, "getFile"), "file_id=F1");
  ASSERT_TRUE(info);
  json file = body_of(info)["result"];
  EXPECT_EQ(file["file_path"], "documents/file_1 name.bin");
  EXPECT_EQ(file["file_size"], data.size());
  EXPECT_EQ(body_of(post_form(*client, path_of(server, "getFile"), "file_id=F2"))["result"]["file_size"], 999999999);

  auto download = client->Get(("/file/bot" + server.token() + "/documents/file_1%20name.bin").c_str());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, data);
  EXPECT_EQ(download->get_header_value("Content-Length"), std::to_string(data.size()));

  auto missing = client->Get(("/file/bot" + server.token() + "/documents/other.bin").c_str());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"ok":false,"error_code":404,"description":"Not Found"})");

  server.script_download(TelegramReply::http(500, "oops"));
  auto scripted = client->Get(("/file/bot" + server.token() + "/documents/file_1%20name.bin").c_str());
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 500);

  auto downloads = server.downloads();
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_TRUE(downloads[0].download());
  EXPECT_EQ(downloads[0].file_path, "documents/file_1 name.bin");
  EXPECT_EQ(downloads[0].http_method, "GET");
  EXPECT_EQ(server.count("getFile"), 2u);
  EXPECT_EQ(server.calls().size(), 5u);
}

TEST(TelegramServer, ADownloadCanEndBeforeItsAnnouncedLength) {
  TelegramServer server;
  server.add_file("F", "cut.bin", std::string(100000, 'c'), {.cut_after = 1000});
  auto client = client_for(server);
  std::string received;
  auto result = client->Get(("/file/bot" + server.token() + "/cut.bin").c_str(),
                            [&](const char* data, std::size_t size) {
                              received.append(data, size);
                              return true;
                            });
  EXPECT_FALSE(result);
  EXPECT_LE(received.size(), 1000u);
}

TEST(TelegramServer, WaitingForACallThatNeverComesEndsAtTheDeadline) {
  TelegramServer server;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.wait_for_call("getMe", 0, 100ms));
  EXPECT_FALSE(server.wait_until([](const auto& calls) { return !calls.empty(); }, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  auto client = client_for(server);
  ASSERT_TRUE(post_form(*client, path_of(server, "getMe"), ""));
  EXPECT_TRUE(server.wait_for_call("GETME", 0, 100ms));
  EXPECT_FALSE(server.wait_for_call("getMe", 1, 100ms));
  server.clear_calls();
  EXPECT_EQ(server.count(), 0u);
}

TEST(TelegramServer, StopsPromptlyWithAWaitingPollAndIdleConnections) {
  auto server = std::make_unique<TelegramServer>();
  auto idle = client_for(*server);
  ASSERT_TRUE(post_form(*idle, path_of(*server, "getMe"), ""));
  auto poller_client = client_for(*server);
  std::thread poller([&] { post_form(*poller_client, path_of(*server, "getUpdates"), "timeout=60"); });
  ASSERT_TRUE(server->wait_for_call("getUpdates"));

  auto started = std::chrono::steady_clock::now();
  server.reset();
  poller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(TelegramServer, ServesTlsThatVerifiesAgainstItsOwnAuthority) {
  TelegramServer server({.tls = true, .tls_names = {"api.telegram.org"}});
  EXPECT_TRUE(server.tls());
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(std::filesystem::exists(server.ca_file()));

  auto by_address = client_for(server);
  auto me = post_form(*by_address, path_of(server, "getMe"), "");
  ASSERT_TRUE(me) << httplib::to_string(me.error());
  EXPECT_EQ(body_of(me)["result"]["id"], server.bot_id());
  ASSERT_TRUE(post_form(*by_address, path_of(server, "getMe"), ""));
  auto calls = server.calls();
  EXPECT_EQ(calls[0].connection, calls[1].connection);

  auto by_name = client_for(server, "https://localhost:" + std::to_string(server.port()));
  auto named = post_form(*by_name, path_of(server, "logOut"), "");
  ASSERT_TRUE(named) << httplib::to_string(named.error());

  // The cloud host's name dialled at the loopback address, as a pinned
  // connection does: the certificate carries the extra name.
  auto pinned = client_for(server, "https://api.telegram.org:" + std::to_string(server.port()));
  pinned->set_hostname_addr_map({{"api.telegram.org", "127.0.0.1"}});
  auto through_pin = post_form(*pinned, path_of(server, "getMe"), "");
  ASSERT_TRUE(through_pin) << httplib::to_string(through_pin.error());

  server.push_text(1, "over tls");
  auto updates = post_form(*by_address, path_of(server, "getUpdates"), "timeout=1");
  ASSERT_TRUE(updates);
  EXPECT_EQ(body_of(updates)["result"][0]["message"]["text"], "over tls");

  server.script("getMe", TelegramReply::closed());
  EXPECT_FALSE(post_form(*by_address, path_of(server, "getMe"), ""));
  EXPECT_TRUE(post_form(*by_address, path_of(server, "getMe"), ""));
}

TEST(TelegramServer, TlsIsRefusedByAClientThatTrustsAnotherAuthorityOrName) {
  TelegramServer server({.tls = true});
  TelegramServer other({.tls = true});
  EXPECT_NE(server.port(), other.port());

  auto stranger = std::make_unique<httplib::Client>(server.base_url());
  stranger->set_ca_cert_path(other.ca_file().string());
  stranger->enable_server_certificate_verification(true);
  auto refused = post_form(*stranger, path_of(server, "getMe"), "");
  EXPECT_FALSE(refused);

  auto wrong_name = client_for(server, "https://api.telegram.org:" + std::to_string(server.port()));
  wrong_name->set_hostname_addr_map({{"api.telegram.org", "127.0.0.1"}});
  EXPECT_FALSE(post_form(*wrong_name, path_of(server, "getMe"), ""));

  // A plain client cannot speak to it either, and the server lives on.
  auto plain = std::make_unique<httplib::Client>("http://127.0.0.1:" + std::to_string(server.port()));
  plain->set_read_timeout(2, 0);
  EXPECT_FALSE(post_form(*plain, path_of(server, "getMe"), ""));
  EXPECT_TRUE(post_form(*client_for(server), path_of(server, "getMe"), ""));
}

}  // namespace
}  // namespace testing_support
