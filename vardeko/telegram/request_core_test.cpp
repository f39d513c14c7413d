// The request core: attempts, pauses (read back exactly from the fake
// clock), and what every kind of answer or failure becomes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"
#include "vardeko/telegram/voice_retry.hpp"

namespace vardeko::telegram {
namespace {

using namespace testing_telegram;
using platform::http::HttpStatusError;
using nlohmann::json;
using Sleeps = std::vector<double>;

TEST(TelegramRequestCoreTest, FormEncodesTheParametersInOrder) {
  LocalBot bot;
  bot.client._api("sendMessage", {{"chat_id", "-1001"}, {"text", "a b&c=\xC3\xA9~*/+\n"}, {"empty", ""}});
  auto call = bot.server.calls("sendMessage").at(0);
  EXPECT_EQ(call.body, "chat_id=-1001&text=a+b%26c%3D%C3%A9~%2A%2F%2B%0A&empty=");
  EXPECT_EQ(call.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(call.target, "/bot" + bot.server.token() + "/sendMessage");
  EXPECT_EQ(_form_encode({}), "");
}

TEST(TelegramRequestCoreTest, TooManyRequestsPausesForRetryAfterTwiceThenFails) {
  LocalBot bot;
  bot.server.script("getMe", TelegramReply::error(429, "Too Many Requests: retry after 4", 4), 3);
  EXPECT_EQ(error_of<TransientTelegramError>([&] { bot.client.get_me(); }),
            "getMe failed: Too Many Requests: retry after 4");
  EXPECT_EQ(bot.clock.sleeps(), (Sleeps{4, 4}));
  EXPECT_EQ(bot.server.count("getMe"), 3u);

  // A pause that asks too much is cut to 30 s; the call then succeeds.
  bot.server.script("getMe", TelegramReply::http(429, "").with_header("Retry-After", "120"));
  bot.server.script("getMe", TelegramReply::http(429, "").with_header("Retry-After", " 2.5 "));
  EXPECT_EQ(bot.client.get_me().value("id", 0LL), bot.server.bot_id());
  EXPECT_EQ(bot.clock.sleeps(), (Sleeps{4, 4, 30, 2.5}));
}

TEST(TelegramRequestCoreTest, RetryAfterValues) {
  struct Case {
    std::optional<std::string> header;
    double pause;
  };
  const std::vector<Case> cases = {
      {"120", 30},  {"-3", 0},   {" 4 ", 4},    {"2.5", 2.5}, {std::nullopt, 1},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1}, {"soon", 1}, {"", 1}, {"nan", 30}, {"inf", 30},
      {"-inf", 0},  {"1_0", 10}, {"0x10", 1},  {"1e1", 10}, {"30", 30},
  };
  for (const Case& c : cases) {
    platform::http::Headers headers;
    if (c.header) headers.emplace_back("retry-after", *c.header);
    HttpStatusError error("https://x/bot1:a/getMe", 429, "Too Many Requests", headers, "");
    EXPECT_EQ(_retry_after_seconds(error), c.pause) << c.header.value_or("(none)");
  }
}

TEST(TelegramRequestCoreTest, APollIsTriedOnceWhateverTheFailure) {
  LocalBot bot;
  bot.server.script("getUpdates", TelegramReply::error(429, "Too Many Requests: retry after 1", 1));
  EXPECT_EQ(error_of<TransientTelegramError>([&] { bot.client.get_updates(); }),
            "getUpdates failed: Too Many Requests: retry after 1");
  bot.server.script("getUpdates", TelegramReply::error(502, "Bad Gateway"));
  EXPECT_EQ(error_of<TransientTelegramError>([&] { bot.client.get_updates(); }), "getUpdates failed: Bad Gateway");
  bot.server.script("getUpdates", TelegramReply::closed());
  EXPECT_EQ(error_of<TransientTelegramError>([&] { bot.client.get_updates(); }),
            "getUpdates socket error: Remote end closed connection without response");
  EXPECT_EQ(bot.server.count("getUpdates"), 3u);
  EXPECT_TRUE(bot.clock.sleeps().empty());
}

TEST(TelegramRequestCoreTest, ServerErrorsAreNotRepeatedHere) {
  LocalBot bot;
  bot.server.script("getMe", TelegramReply::error(503, "Service Unavailable: back soon"));
  EXPECT_EQ(error_of<TransientTelegramError>([&] { bot.client.get_me(); }),
            "getMe failed: Service Unavailable: back soon");
  bot.server.script("getMe", TelegramReply::http(502, "<html>Bad Gateway</html>", "text/html"));
  try {
    bot.client.get_me();
    ADD_FAILURE() << "no error";
  } catch (const TransientTelegramError& e) {
    EXPECT_STREQ(e.what(), "getMe failed: HTTP Error 502: Bad Gateway");
    EXPECT_TRUE(_is_transient(e));
    EXPECT_EQ(cause_of(e), "HTTP Error 502: Bad Gateway");
  }
  bot.server.script("getMe", TelegramReply::error(400, "Bad Request: nope"));
  std::string plain = error_of<TelegramError>([&] { bot.client.get_me(); });
  EXPECT_EQ(plain, "getMe failed: Bad Request: nope");
  EXPECT_EQ(bot.server.count("getMe"), 3u);
  EXPECT_TRUE(bot.clock.sleeps().empty());
  EXPECT_THROW(
      {
        bot.server.script("getMe", TelegramReply::error(403, "Forbidden"));
        bot.client.get_me();
      },
      TelegramError);
  bot.server.script("getMe", TelegramReply::error(403, "Forbidden"));
  try {
    bot.client.get_me();
  } catch (const TransientTelegramError&) {
    ADD_FAILURE() << "a 403 counted as transient";
  } catch (const TelegramError&) {
  }
}

TEST(TelegramRequestCoreTest, RepliesThatAreNotOk) {
  LocalBot bot;
  struct Case {
    TelegramReply reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {TelegramReply::not_ok(400, "Bad Request: message to edit not found"),
       "sendMessage returned not-ok: Bad Request: message to edit not found"},
      {TelegramReply::http(200, "[1,2]", "application/json"), "sendMessage returned not-ok: [1, 2]"},
      {TelegramReply::http(200, R"({"ok":0,"result":5})", "application/json"),
       R"(sendMessage returned not-ok: {"ok": 0, "result": 5})"},
      {TelegramReply::http(200, R"({"result":5})", "application/json"),
       R"(sendMessage returned not-ok: {"result": 5})"},
  };
  for (const Case& c : cases) {
    bot.server.script("sendMessage", c.reply);
    EXPECT_EQ(error_of<TelegramError>([&] { bot.client._api("sendMessage"); }), c.message);
  }
  bot.server.script("sendMessage", TelegramReply::garbled(""));
  std::string empty = error_of<TelegramError>([&] { bot.client._api("sendMessage"); });
  EXPECT_TRUE(empty.starts_with("sendMessage returned an unreadable body: ")) << empty;
  bot.server.script("sendMessage", TelegramReply::http(200, "{\"ok\":true,\"result\":\"\xFF\"}", "application/json"));
  std::string bad_utf8 = error_of<TelegramError>([&] { bot.client._api("sendMessage"); });
  EXPECT_TRUE(bad_utf8.starts_with("sendMessage returned an unreadable body: ")) << bad_utf8;
  EXPECT_EQ(bot.server.count("sendMessage"), cases.size() + 2);
  EXPECT_TRUE(bot.clock.sleeps().empty());

  bot.server.script("sendMessage", TelegramReply::http(200, R"({"ok":true})", "application/json"));
  EXPECT_TRUE(bot.client._api("sendMessage").is_null());
  bot.server.script("sendMessage", TelegramReply::http(200, R"({"ok":1,"result":[3]})", "application/json"));
  EXPECT_EQ(bot.client._api("sendMessage"), Json::array({3}));
}

TEST(TelegramRequestCoreTest, TransientFailuresArePausedAndRepeated) {
  LocalBot bot;
  // A transient failure, then a refusal: the refusal stands.
  bot.server.script("getMe", TelegramReply::closed());
  bot.server.script("getMe", TelegramReply::error(400, "Bad Request: chat not found"));
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.get_me(); }), "getMe failed: Bad Request: chat not found");
  EXPECT_EQ(bot.clock.sleeps(), (Sleeps{1.5}));

  // A 429, then transient failures: the last transient failure stands.
  bot.server.script("getMe", TelegramReply::error(429, "Too Many Requests: retry after 2", 2));
  bot.server.script("getMe", TelegramReply::closed(), 2);
  EXPECT_EQ(error_of<TransientTelegramError>([&] { bot.client.get_me(); }),
            "getMe socket error: Remote end closed connection without response");
  EXPECT_EQ(bot.clock.sleeps(), (Sleeps{1.5, 2, 1.5}));

  // Two transient failures and then an answer.
  bot.server.script("getMe", TelegramReply::closed(), 2);
  EXPECT_NO_THROW(bot.client.get_me());
  EXPECT_EQ(bot.clock.sleeps(), (Sleeps{1.5, 2, 1.5, 1.5, 1.5}));
  EXPECT_EQ(bot.server.count("getMe"), 8u);
}

// A connection that fails every exchange with a transport error.
class FailingConnection : public platform::http::Connection {
 public:
  FailingConnection() : Connection(platform::http::Scheme::https, "api.telegram.org") {}
  platform::http::Response request(std::string_view, std::string_view, std::string_view,
                                   const platform::http::Headers&) override {
    throw platform::http::TransportError("[Errno 101] Network is unreachable");
  }
};

TEST(TelegramRequestCoreTest, TransportErrorsBecomeTransientAndAreRepeated) {
  FakeClock clock;
  int made = 0;
  TelegramClient client("123456:" + std::string(24, 'A'), {.connection_maker =
                                                               [&](const std::string&, std::optional<double>) {
                                                                 ++made;
                                                                 return std::make_shared<FailingConnection>();
                                                               },
                                                           .clock = &clock});
  try {
    client.get_me();
    ADD_FAILURE() << "no error";
  } catch (const TransientTelegramError& e) {
    EXPECT_STREQ(e.what(), "getMe transport error: [Errno 101] Network is unreachable");
    EXPECT_EQ(cause_of(e), "<urlopen error [Errno 101] Network is unreachable>");
  }
  EXPECT_EQ(made, 3);  // each failure dropped the connection
  EXPECT_EQ(clock.sleeps(), (Sleeps{1.5, 1.5}));
}

TEST(TelegramRequestCoreTest, VoiceOutcomes) {
  LocalBot bot;
  auto voice = [&](const voice_media::CancelSignal* cancel = nullptr) {
    PreparedRequest request{.url = bot.server.method_url("sendVoice"), .body = "chat_id=1"};
    return bot.client._post(request, "sendVoice", std::nullopt, {.cancel = cancel});
  };
  struct Case {
    TelegramReply reply;
    std::string outcome;  // the error's type and text
  };
  auto outcome = [&]() -> std::string {
    try {
      voice();
      return "ok";
    } catch (const VoiceRejected& e) {
      return std::string("rejected: ") + e.what();
    } catch (const VoiceDeliveryUnknown& e) {
      return std::string("unknown: ") + e.what();
    } catch (const TransientTelegramError& e) {
      return std::string("transient: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  };
  const std::string ambiguous = "unknown: sendVoice returned an ambiguous API response; reconcile before retrying";
  const std::vector<Case> cases = {
      {TelegramReply::not_ok(403, "Forbidden: bot was blocked by the user"),
       "rejected: sendVoice explicitly refused by Telegram (error 403)"},
      {TelegramReply::not_ok(500, "Internal"), ambiguous},
      {TelegramReply::http(200, R"({"ok":false,"error_code":true})", "application/json"), ambiguous},
      {TelegramReply::http(200, R"({"ok":false,"error_code":403.0})", "application/json"), ambiguous},
      {TelegramReply::http(200, R"({"ok":1,"result":{}})", "application/json"), ambiguous},
      {TelegramReply::http(200, R"([true])", "application/json"), ambiguous},
      {TelegramReply::error(403, "Forbidden: bot was blocked by the user"),
       "rejected: sendVoice failed: Forbidden: bot was blocked by the user"},
      {TelegramReply::error(502, "Bad Gateway"), "unknown: sendVoice failed: Bad Gateway"},
      {TelegramReply::closed(), "transient: sendVoice socket error: Remote end closed connection without response"},
      // 45 s is beyond what a voice note waits for.
      {TelegramReply::http(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests","parameters":{"retry_after":45}})",
                           "application/json"),
       "rejected: sendVoice failed: Too Many Requests"},
  };
  for (const Case& c : cases) {
    bot.server.script("sendVoice", c.reply);
    EXPECT_EQ(outcome(), c.outcome) << c.reply.body;
  }
  EXPECT_EQ(bot.server.count("sendVoice"), cases.size());
  EXPECT_TRUE(bot.clock.sleeps().empty());

  // A usable delay is waited out, from the body when no header names it.
  bot.server.script("sendVoice", TelegramReply::http(
                                     429, R"({"ok":false,"description":"slow down","parameters":{"retry_after":12}})",
                                     "application/json"));
  bot.server.script("sendVoice", TelegramReply::error(429, "Too Many Requests: retry after 3", 3));
  bot.server.script("sendVoice", TelegramReply::ok(json{{"message_id", 5}}));
  EXPECT_EQ(outcome(), "ok");
  EXPECT_EQ(bot.clock.sleeps(), (Sleeps{12, 3}));
  // On the last attempt a 429 is a rejection.
  bot.server.script("sendVoice", TelegramReply::error(429, "Too Many Requests: retry after 1", 1), 3);
  EXPECT_EQ(outcome(), "rejected: sendVoice failed: Too Many Requests: retry after 1");

  // A delivery cancelled before the call sends nothing.
  platform::Event cancelled;
  cancelled.set();
  voice_media::CancelSignal signal{.event = &cancelled};
  const std::size_t before = bot.server.count("sendVoice");
  EXPECT_EQ(error_of<VoiceNotSubmitted>([&] { voice(&signal); }), "voice delivery cancelled before upload");
  EXPECT_EQ(bot.server.count("sendVoice"), before);
  // Cancelled during the pause after a 429.
  int asked = 0;
  voice_media::CancelSignal later{.predicate = [&] { return ++asked > 3; }};
  bot.server.script("sendVoice", TelegramReply::error(429, "Too Many Requests: retry after 5", 5));
  EXPECT_EQ(error_of<VoiceNotSubmitted>([&] { voice(&later); }), "voice delivery cancelled after rate-limit refusal");
  EXPECT_EQ(bot.server.count("sendVoice"), before + 1);
}

TEST(TelegramRequestCoreTest, NoErrorTextShowsTheToken) {
  LocalBot bot;
  const std::string token = bot.server.token();
  std::vector<std::string> texts;
  auto collect = [&](auto f) {
    try {
      f();
    } catch (const std::exception& e) {
      texts.emplace_back(e.what());
      try {
        std::rethrow_if_nested(e);
      } catch (const std::exception& cause) {
        if (dynamic_cast<const TelegramError*>(&cause)) texts.emplace_back(cause.what());
      }
    }
  };
  bot.server.script("getMe", TelegramReply::error(400, "Bad Request: see https://api.telegram.org/bot" + token + "/getMe"));
  collect([&] { bot.client.get_me(); });
  bot.server.script("getMe", TelegramReply::not_ok(401, "token " + token + " is wrong"));
  collect([&] { bot.client.get_me(); });
  bot.server.script("getMe", TelegramReply::garbled("<p>" + token + "</p>"));
  collect([&] { bot.client.get_me(); });
  bot.server.script("getMe", TelegramReply::http(302, "").with_header("Location", bot.server.method_url("x")));
  collect([&] { bot.client.get_me(); });
  collect([&] { bot.client._open_request({.url = "http://example.org/bot" + token + "/getMe"}); });
  TelegramClient down(token, {.api_base = "http://127.0.0.1:" + std::to_string(closed_port())});
  collect([&] { down.get_me(); });
  ASSERT_EQ(texts.size(), 6u);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(token.substr(token.find(':') + 1)), std::string::npos) << text;
  }
  EXPECT_EQ(texts[0], "getMe failed: Bad Request: see https://api.telegram.org/bot<redacted-token>/getMe");
  EXPECT_EQ(texts[1], "getMe returned not-ok: token <redacted-token> is wrong");
}

}  // namespace
}  // namespace vardeko::telegram
