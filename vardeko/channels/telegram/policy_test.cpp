#include "vardeko/channels/telegram/policy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/telegram_server.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"
#include "vardeko/channels/telegram/normalize.hpp"
#include "vardeko/channels/whatsapp_stub.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/updates.hpp"

namespace vardeko::channels::telegram {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::TelegramReply;
using testing_support::TelegramServer;

// A private or group message as Telegram delivers it.
Json update(long long chat, std::string_view type, long long from, const Json& extra = Json::object()) {
  Json message{{"message_id", 5}, {"chat", {{"id", chat}, {"type", type}}}, {"from", {{"id", from}}}, {"text", "hi"}};
  message.update(extra);
  return Json{{"update_id", 900}, {"message", message}};
}

base::InboundMessage inbound(const Json& raw, std::string_view profile = "default") {
  return normalize_update(*vardeko::telegram::_parse_update(raw), profile);
}

// An access registry with an owner, a member and a paused user, and groups
// of this bot, of another bot and without a node; a roster asking the
// loopback Bot API.
class TelegramPolicy : public ::testing::Test, protected access::testing_access::AccessFixture {
 protected:
  TelegramServer server;
  std::shared_ptr<vardeko::telegram::TelegramClient> client = std::make_shared<vardeko::telegram::TelegramClient>(
      server.token(), vardeko::telegram::TelegramClientOptions{.api_base = server.base_url()});
  std::shared_ptr<group_roster::TelegramRoster> roster = std::make_shared<group_roster::TelegramRoster>(client);

  TelegramPolicy() {
    access::_write(Json::parse(R"({
      "telegram_access_version": 2,
      "users": {"42": {"profiles": {"default": {"role": "owner"}}},
                "43": {"profiles": {"default": {"role": "member"}}},
                "44": {"profiles": {"default": {"role": "member"}}}},
      "profile_user_pauses": {"default": ["44"]},
      "groups": {
        "-100500": {"profile": "default", "enabled": true, "label": "", "members": [42, 43], "ignore_bots": [],
                    "node": "web", "chime": "normal"},
        "-100600": {"profile": "default", "enabled": true, "label": "", "members": [42], "ignore_bots": [],
                    "node": "", "chime": "normal"},
        "-100700": {"profile": "work", "enabled": true, "label": "", "members": [42], "ignore_bots": [],
                    "node": "web", "chime": "normal"}}})"));
    // The groups above hold their listed members and the bot.
    server.set_default("getChatMemberCount", TelegramReply::ok(3));
  }
};

TEST_F(TelegramPolicy, RawUpdatesToDecisionsAndRefusalLabels) {
  struct Case {
    std::string what;
    Json raw;
    std::optional<std::string> user;  // the context's user id, none: refused
    std::string reason;               // asked after a refusal
    long long member_count = 3;
  };
  const std::vector<Case> cases{
      {"owner in private", update(42, "private", 42), "42", ""},
      {"member in private", update(43, "private", 43), "43", ""},
      {"stranger in private", update(99, "private", 99), std::nullopt, "not-owner"},
      {"paused member in private", update(44, "private", 44), std::nullopt, "user-paused"},
      {"private chat of another person", update(42, "private", 43), std::nullopt, "not-owner"},
      {"channel post", update(-100500, "channel", 42), std::nullopt, "not-owner"},
      {"member in a matching group", update(-100500, "supergroup", 43), "g-100500", ""},
      {"stranger in a matching group", update(-100500, "group", 99), std::nullopt, "sender-unknown"},
      {"group with one person too many", update(-100500, "supergroup", 42), std::nullopt, "roster-mismatch n=1", 4},
      {"group missing one person", update(-100500, "supergroup", 42), std::nullopt, "roster-mismatch n=-1", 2},
      {"unregistered group", update(-100999, "supergroup", 42), std::nullopt, "group-unknown"},
      {"group of another bot", update(-100700, "supergroup", 42), std::nullopt, "group-unknown"},
      {"supergroup with a positive id", update(100500, "supergroup", 42), std::nullopt, "group-unknown"},
      {"group without a node", update(-100600, "supergroup", 42), std::nullopt, "not-owner", 2},
      {"join of a matching group", update(-100500, "supergroup", 42, {{"new_chat_members", {{{"id", 43}}}}}),
       std::nullopt, "group-service"},
      {"leave of a mismatched group", update(-100500, "supergroup", 42, {{"left_chat_member", {{"id", 7}}}}),
       std::nullopt, "roster-mismatch n=1", 4},
  };
  for (const Case& c : cases) {
    server.set_default("getChatMemberCount", TelegramReply::ok(c.member_count));
    TelegramAccessPolicy policy(42, {.roster = std::make_shared<group_roster::TelegramRoster>(client)});
    base::InboundMessage message = inbound(c.raw);
    auto ctx = policy.authorize(message);
    if (c.user) {
      ASSERT_TRUE(ctx) << c.what;
      EXPECT_EQ(access::_id_text(ctx->user_id), *c.user) << c.what;
      continue;
    }
    EXPECT_EQ(ctx, std::nullopt) << c.what;
    EXPECT_EQ(policy.deny_reason(message), c.reason) << c.what;
  }
}

TEST_F(TelegramPolicy, OtherProfilesAndChannelsAreRefusedWithoutAskingTheRules) {
  TelegramAccessPolicy policy(42, {.profile = "default", .roster = roster});
  base::InboundMessage other_bot = inbound(update(42, "private", 42), "work");
  EXPECT_EQ(policy.authorize(other_bot), std::nullopt);
  EXPECT_EQ(policy.deny_reason(other_bot), "not-owner");
  base::InboundMessage whatsapp = whatsapp_stub::message_fixture();
  EXPECT_EQ(policy.authorize(whatsapp), std::nullopt);
  EXPECT_EQ(policy.deny_reason(whatsapp), "not-owner");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelegramPolicy, MalformedIdsAreRefused) {
  TelegramAccessPolicy policy(42, {.roster = roster});
  base::InboundMessage message = inbound(update(42, "private", 42));
  for (std::string actor : {"042", "4a2", "", "-42"}) {
    base::InboundMessage odd = message;
    odd.address.actor_id = actor;
    EXPECT_EQ(policy.authorize(odd), std::nullopt) << actor;
    EXPECT_EQ(policy.deny_reason(odd), "not-owner") << actor;
  }
}

TEST_F(TelegramPolicy, WithoutARosterEveryGroupMessageIsAMismatch) {
  TelegramAccessPolicy policy(42);
  base::InboundMessage message = inbound(update(-100500, "supergroup", 43));
  EXPECT_EQ(policy.authorize(message), std::nullopt);
  EXPECT_EQ(policy.deny_reason(message), "roster-mismatch");
  EXPECT_EQ(policy.group_label(-100500), "roster-mismatch");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelegramPolicy, AServiceMessageForcesAFreshRosterAndIsNeverServed) {
  TelegramAccessPolicy policy(42, {.roster = roster});
  base::InboundMessage text = inbound(update(-100500, "supergroup", 43));
  ASSERT_TRUE(policy.authorize(text));
  ASSERT_TRUE(policy.authorize(text));
  EXPECT_EQ(server.count("getChatMemberCount"), 1u) << "the second answer came from the cache";
  base::InboundMessage join = inbound(update(-100500, "supergroup", 43, {{"new_chat_members", {{{"id", 43}}}}}));
  EXPECT_EQ(policy.authorize(join), std::nullopt);
  EXPECT_EQ(server.count("getChatMemberCount"), 2u) << "a join reads the roster again";
  EXPECT_EQ(policy.group_label(-100500), "group-service");
  EXPECT_EQ(policy.deny_reason(join), "group-service");
  ASSERT_TRUE(policy.authorize(text)) << "the cached roster still matches";
  EXPECT_EQ(policy.group_label(-100500), "ok");
}

}  // namespace
}  // namespace vardeko::channels::telegram
