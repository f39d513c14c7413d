// getMe, logOut, the long poll and the chat-member questions: what each
// sends and which results it accepts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "vardeko/config/transport.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"

namespace vardeko::telegram {
namespace {

using namespace testing_telegram;
using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(TelegramCallsTest, GetUpdatesSendsTimeoutThenOffsetAndParsesTheItems) {
  LocalBot bot;
  bot.server.push_text(42, "hello");
  bot.server.push_text(-100500, "group text", 7);
  std::vector<Update> updates = bot.client.get_updates(std::nullopt, 0);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].text, "hello");
  EXPECT_EQ(updates[0].chat_id, 42);
  EXPECT_EQ(updates[1].chat_type, "supergroup");
  EXPECT_EQ(updates[1].from_id, 7);
  EXPECT_EQ(bot.server.calls("getUpdates").at(0).fields, (Fields{{"timeout", "0"}}));

  bot.client.get_updates(0, 0);
  bot.client.get_updates(updates[1].update_id + 1, 1);
  auto calls = bot.server.calls("getUpdates");
  EXPECT_EQ(calls.at(1).fields, (Fields{{"timeout", "0"}, {"offset", "0"}}));
  EXPECT_EQ(calls.at(2).fields, (Fields{{"timeout", "1"}, {"offset", std::to_string(updates[1].update_id + 1)}}));
  EXPECT_EQ(bot.server.pending_updates(), 0u);

  // The default long-poll time-out is the configured one.
  bot.server.push_text(42, "again");
  bot.client.get_updates();
  EXPECT_EQ(bot.server.calls("getUpdates").back().field("timeout"),
            std::to_string(config::transport().POLL_TIMEOUT));

  // Items that are no update are left out; the others keep their order.
  bot.server.script("getUpdates",
                    TelegramReply::ok(json::array({json{{"update_id", 9}}, 5, json{{"message", json::object()}},
                                                   "x", json{{"update_id", 10}}})));
  updates = bot.client.get_updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].update_id, 9);
  EXPECT_EQ(updates[1].update_id, 10);
}

TEST(TelegramCallsTest, GetUpdatesRefusesAResultThatIsNoList) {
  LocalBot bot;
  struct Case {
    std::string body;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"result":{}})", "object"},   {R"({"ok":true,"result":"x"})", "string"},
      {R"({"ok":true,"result":3})", "integer"},   {R"({"ok":true,"result":3.5})", "float"},
      {R"({"ok":true,"result":true})", "boolean"}, {R"({"ok":true,"result":null})", "null"},
      {R"({"ok":true})", "null"},
  };
  for (const Case& c : cases) {
    bot.server.script("getUpdates", TelegramReply::http(200, c.body, "application/json"));
    EXPECT_EQ(error_of<TelegramError>([&] { bot.client.get_updates(); }),
              "getUpdates: expected a list, got " + c.kind);
  }
}

TEST(TelegramCallsTest, TheActivationCallbackRunsAfterGoodPollsUntilItSaysTrue) {
  LocalBot bot;
  std::vector<std::string> runs;
  bot.client.set_activation_callback([&] {
    runs.push_back("once");
    return runs.size() >= 2;
  });
  bot.server.script("getUpdates", TelegramReply::error(502, "Bad Gateway"));
  EXPECT_THROW(bot.client.get_updates(std::nullopt, 0), TransientTelegramError);
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(bot.client.get_updates(std::nullopt, 0).empty());  // an empty poll counts
  EXPECT_EQ(runs.size(), 1u);
  bot.client.get_updates(std::nullopt, 0);
  bot.client.get_updates(std::nullopt, 0);
  EXPECT_EQ(runs.size(), 2u);

  // An error of the callback leaves the poll; the callback stays set.
  int failures = 0;
  bot.client.set_activation_callback([&]() -> bool {
    if (++failures == 1) throw std::runtime_error("activation failed");
    return true;
  });
  bot.server.push_text(1, "lost for now");
  EXPECT_EQ(error_of<std::runtime_error>([&] { bot.client.get_updates(std::nullopt, 0); }), "activation failed");
  EXPECT_EQ(bot.client.get_updates(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(failures, 2);
  bot.client.get_updates(std::nullopt, 0);
  EXPECT_EQ(failures, 2);

  // A retired client neither polls nor calls it.
  bool called = false;
  bot.client.set_activation_callback([&] { return called = true; });
  bot.client.retire();
  EXPECT_THROW(bot.client.get_updates(std::nullopt, 0), bot_credentials::CredentialError);
  EXPECT_FALSE(called);
}

TEST(TelegramCallsTest, GetMeLogOutAndChatMembers) {
  LocalBot bot;
  Json me = bot.client.get_me();
  EXPECT_EQ(me.value("id", 0LL), bot.server.bot_id());
  EXPECT_EQ(me.value("is_bot", false), true);
  bot.server.script("getMe", TelegramReply::ok(json::object()));
  EXPECT_EQ(bot.client.get_me(), Json::object());
  bot.server.script("getMe", TelegramReply::ok("me"));
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.get_me(); }), "getMe returned no profile");
  bot.client.log_out();
  EXPECT_EQ(bot.server.count("logOut"), 1u);
  EXPECT_TRUE(bot.server.calls("logOut").at(0).body.empty());

  bot.server.script("getChatMemberCount", TelegramReply::ok(5));
  EXPECT_EQ(bot.client.get_chat_member_count(-100), 5);
  EXPECT_EQ(bot.server.calls("getChatMemberCount").at(0).fields, (Fields{{"chat_id", "-100"}}));
  for (json bad : {json(true), json(5.0), json("5"), json(nullptr)}) {
    bot.server.script("getChatMemberCount", TelegramReply::ok(bad));
    EXPECT_EQ(error_of<TelegramError>([&] { bot.client.get_chat_member_count(-100); }),
              "getChatMemberCount returned no count")
        << bad.dump();
  }

  struct Case {
    json result;
    std::string status;
  };
  const std::vector<Case> cases = {
      {json{{"status", ""}}, "left"},
      {json{{"user", json{{"id", 1}}}}, "left"},
      {json{{"status", 3}}, "left"},
      {json{{"status", "restricted"}, {"is_member", false}}, "left"},
      {json{{"status", "restricted"}, {"is_member", true}}, "restricted"},
      {json{{"status", "restricted"}, {"is_member", nullptr}}, "restricted"},
      {json{{"status", "restricted"}}, "restricted"},
      {json{{"status", "member"}}, "member"},
      {json{{"status", "kicked"}, {"is_member", false}}, "kicked"},
  };
  for (const Case& c : cases) {
    bot.server.script("getChatMember", TelegramReply::ok(c.result));
    EXPECT_EQ(bot.client.get_chat_member_status(-100, 77), c.status) << c.result.dump();
  }
  EXPECT_EQ(bot.server.calls("getChatMember").at(0).fields, (Fields{{"chat_id", "-100"}, {"user_id", "77"}}));
  bot.server.script("getChatMember", TelegramReply::ok(json::array()));
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.get_chat_member_status(-100, 77); }),
            "getChatMember returned no member");
}

TEST(TelegramCallsTest, APollWaitsOnTheServerWithinItsSocketTimeout) {
  LocalBot bot;
  std::thread pusher([&] {
    bot.server.wait_for_call("getUpdates");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bot.server.push_text(42, "late");
  });
  auto updates = bot.client.get_updates(std::nullopt, 5);
  pusher.join();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].text, "late");
}

}  // namespace
}  // namespace vardeko::telegram
