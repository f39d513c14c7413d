#include "vardeko/access/turn.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;

class AccessTurn : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  AccessTurn() { env.unset(std::string(TURN_ACCESS_ENV)); }

  void store(const std::string& doc) {
    Json data = Json::parse(doc);
    data["telegram_access_version"] = 2;
    _write(data);
  }
  static std::string value_of(const AuthContext& ctx) {
    auto vars = turn_send_env(&ctx);
    EXPECT_EQ(vars.size(), 1u);
    return vars.at(std::string(TURN_ACCESS_ENV));
  }
  // The parser's refusal message, or "" when the text parses.
  static std::string refusal(const std::string& raw) {
    try {
      _parse_turn_access(raw);
      return "";
    } catch (const AccessDataError& e) {
      return std::string("AccessDataError: ") + e.what();
    } catch (const ValueError& e) {
      return e.what();
    }
  }
};

AuthContext group_context(std::string node) {
  return AuthContext{.user_id = std::string("g-1001234"), .role = "member", .group_chat_id = -1001234,
                     .group_node = std::move(node), .sender_id = 77, .access_generation = 3};
}

TEST_F(AccessTurn, ThePrivateRecordInItsExactBytes) {
  AuthContext owner{.user_id = 42LL, .principal = state::Principal{42LL, "default", "telegram", false}};
  EXPECT_EQ(value_of(owner),
            R"({"access_generation":0,"group_chat_id":null,"group_node":null,"legacy":false,)"
            R"("profile":"default","role":"owner","sender_id":null,"user_id":42})");
  AuthContext member{.user_id = 9LL, .profile = "team-bot", .role = "member", .legacy = true,
                     .access_generation = 12};
  EXPECT_EQ(value_of(member),
            R"({"access_generation":12,"group_chat_id":null,"group_node":null,"legacy":true,)"
            R"("profile":"team-bot","role":"member","sender_id":null,"user_id":9})");
}

TEST_F(AccessTurn, AGroupRecordEscapesEveryNonAsciiCharacter) {
  AuthContext ctx = group_context("B\xC3\xBCro \xF0\x9F\x98\x80");
  const std::string value = value_of(ctx);
  EXPECT_EQ(value, R"({"access_generation":3,"group_chat_id":-1001234,"group_node":"B\u00fcro \ud83d\ude00",)"
                   R"("legacy":false,"profile":"default","role":"member","sender_id":77,"user_id":"g-1001234"})");
  AuthContext back = _parse_turn_access(value);
  EXPECT_EQ(back.group_node, ctx.group_node);
  EXPECT_EQ(back, ctx);
}

TEST_F(AccessTurn, OnlyTelegramTurnsCarryFacts) {
  AuthContext other{.user_id = std::string("+15550100"), .channel = "imessage"};
  EXPECT_TRUE(turn_send_env(&other).empty());
  EXPECT_TRUE(turn_send_env(nullptr).empty());
  EXPECT_TRUE(turn_send_env(std::optional<AuthContext>{}).empty());
  EXPECT_EQ(turn_send_env(std::optional<AuthContext>{AuthContext{.user_id = 42LL}}).size(), 1u);
}

TEST_F(AccessTurn, WritingAndReadingBackKeepsTheCarriedFields) {
  const AuthContext written[] = {
      AuthContext{.user_id = 42LL, .principal = state::Principal{42LL, "default", "telegram", false},
                  .reply_to_message_id = "17", .group_note = "note", .access_generation = 4},
      AuthContext{.user_id = 5LL, .profile = "second", .role = "member"},
      AuthContext{.user_id = 42LL, .legacy = true},
      group_context("site"),
  };
  for (const AuthContext& ctx : written) {
    const std::string value = value_of(ctx);
    AuthContext back = _parse_turn_access(value);
    EXPECT_EQ(back.user_id, ctx.user_id) << value;
    EXPECT_EQ(back.profile, ctx.profile) << value;
    EXPECT_EQ(back.role, ctx.role) << value;
    EXPECT_EQ(back.legacy, ctx.legacy) << value;
    EXPECT_EQ(back.group_chat_id, ctx.group_chat_id) << value;
    EXPECT_EQ(back.group_node, ctx.group_node) << value;
    EXPECT_EQ(back.sender_id, ctx.sender_id) << value;
    EXPECT_EQ(back.access_generation, ctx.access_generation) << value;
    EXPECT_EQ(back.channel, "telegram");
    EXPECT_EQ(back.principal, std::nullopt);
    EXPECT_EQ(back.reply_to_message_id, std::nullopt);
    EXPECT_EQ(back.group_note, std::nullopt);
    EXPECT_EQ(back.inbound, std::nullopt);
    EXPECT_EQ(value_of(back), value) << "equal facts, equal bytes";
  }
  EXPECT_NE(_parse_turn_access(value_of(written[0])), written[0]) << "the principal is not carried";
  EXPECT_EQ(_parse_turn_access(value_of(written[1])), written[1]);
}

TEST_F(AccessTurn, ThePrivateParserRefusesEveryMalformedRecord) {
  const std::string record = "invalid turn access metadata";
  const std::string priv = "invalid private turn access metadata";
  // A valid private record with one key's raw value replaced.
  auto with = [](const std::string& key, const std::string& raw) {
    Json base = Json::parse(R"({"access_generation":0,"group_chat_id":null,"group_node":null,"legacy":false,
                               "profile":"default","role":"owner","sender_id":null,"user_id":42})");
    std::string text = "{";
    for (const auto& [name, value] : base.items()) {
      if (text.size() > 1) text += ",";
      text += "\"" + name + "\":" + (name == key ? raw : value.dump());
    }
    return text + "}";
  };
  struct Case {
    std::string raw;
    std::string refusal;  // "" when it parses
  };
  const std::vector<Case> cases{
      {with("", ""), ""},
      {with("legacy", "true"), ""},
      {with("role", R"("member")"), ""},
      {with("access_generation", "9223372036854775807"), ""},
      {R"({"access_generation":0,"group_chat_id":null,"group_node":null,"legacy":false,"profile":"default",)"
       R"("role":"owner","sender_id":null,"user_id":42,"extra":1})", record},
      {R"({"access_generation":0,"group_chat_id":null,"group_node":null,"legacy":false,"profile":"default",)"
       R"("role":"owner","user_id":42})", record},
      {R"({"access_generation":0,"access_generation":0,"group_chat_id":null,"group_node":null,"legacy":false,)"
       R"("profile":"default","role":"owner","sender_id":null,"user_id":42})",
       "AccessDataError: Access data cannot be read safely."},
      {"", "?"},
      {"{", "?"},
      {"[]", record},
      {"null", record},
      {R"("text")", record},
      {"{}", record},
      {with("profile", R"("Default")"), record},
      {with("profile", "1"), record},
      {with("profile", R"("")"), record},
      {with("role", R"("admin")"), record},
      {with("role", "null"), record},
      {with("legacy", "0"), record},
      {with("legacy", "null"), record},
      {with("access_generation", "true"), record},
      {with("access_generation", "1.0"), record},
      {with("access_generation", "-1"), record},
      {with("access_generation", R"("1")"), record},
      {with("access_generation", "null"), record},
      {with("access_generation", "9223372036854775808"), record},
      {with("user_id", R"("42")"), priv},
      {with("user_id", "0"), priv},
      {with("user_id", "-42"), priv},
      {with("user_id", "true"), priv},
      {with("user_id", "42.0"), priv},
      {with("group_node", R"("site")"), priv},
      {with("sender_id", "42"), priv},
      // Checked in order: a bad profile is reported before a bad private part.
      {R"({"access_generation":0,"group_chat_id":null,"group_node":null,"legacy":false,"profile":"Bad",)"
       R"("role":"owner","sender_id":null,"user_id":"42"})", record},
  };
  for (const Case& c : cases) {
    std::string got = refusal(c.raw);
    if (c.refusal == "?") {
      EXPECT_FALSE(got.empty()) << c.raw << ": text that is not JSON";
      EXPECT_NE(got, record) << c.raw;
    } else {
      EXPECT_EQ(got, c.refusal) << c.raw;
    }
  }
}

TEST_F(AccessTurn, TheGroupParserRefusesEveryMalformedRecord) {
  const std::string group = "invalid group turn access metadata";
  const std::string record = "invalid turn access metadata";
  auto with = [](const std::string& key, const std::string& raw) {
    Json base = Json::parse(R"({"access_generation":3,"group_chat_id":-1001234,"group_node":"site","legacy":false,
                               "profile":"default","role":"member","sender_id":77,"user_id":"g-1001234"})");
    std::string text = "{";
    for (const auto& [name, value] : base.items()) {
      if (text.size() > 1) text += ",";
      text += "\"" + name + "\":" + (name == key ? raw : value.dump());
    }
    return text + "}";
  };
  const std::vector<std::pair<std::string, std::string>> cases{
      {with("", ""), ""},
      {with("group_node", R"("B\u00fcro")"), ""},
      {with("group_chat_id", "1001234"), group},
      {with("group_chat_id", "0"), group},
      {with("group_chat_id", "-1001234.0"), group},
      {with("group_chat_id", R"("-1001234")"), group},
      {with("group_chat_id", "true"), group},
      {with("user_id", R"("g-1009999")"), group},
      {with("user_id", R"("g1001234")"), group},
      {with("user_id", "-1001234"), group},
      {with("role", R"("owner")"), group},
      {with("role", R"("admin")"), record},
      {with("legacy", "true"), group},
      {with("sender_id", "null"), group},
      {with("sender_id", "0"), group},
      {with("sender_id", "-7"), group},
      {with("sender_id", "true"), group},
      {with("sender_id", R"("77")"), group},
      {with("group_node", "null"), group},
      {with("group_node", R"("")"), group},
      {with("group_node", R"(" site")"), group},
      {with("group_node", R"("site ")"), group},
      {with("group_node", R"("si\nte")"), group},
      {with("group_node", "5"), group},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(refusal(raw), expected) << raw;
  }
}

TEST_F(AccessTurn, AChildIsHeldToTheCurrentAccessOfItsPerson) {
  const std::string granted = R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}})";
  store(granted + "}");
  std::optional<AuthContext> ctx = authorize({.chat_type = "private", .chat_id = 5, .from_id = 5}, std::nullopt);
  ASSERT_TRUE(ctx.has_value());
  const std::string value = value_of(*ctx);

  EXPECT_TRUE(turn_send_authorized()) << "outside a turn";
  EXPECT_EQ(turn_access_context(), std::nullopt);

  struct Case {
    const char* what;
    std::string value;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"empty", "", false},
                                         {"not JSON", "{", false},
                                         {"invalid record", "{}", false},
                                         {"repeated key", R"({"role":"x","role":"y"})", false},
                                         {"too deep", std::string(100000, '[') + std::string(100000, ']'), false},
                                         {"the turn's own facts", value, true}}) {
    env.set(std::string(TURN_ACCESS_ENV), c.value);
    EXPECT_EQ(turn_send_authorized(), c.allowed) << c.what;
    EXPECT_EQ(turn_access_context().has_value(), c.allowed) << c.what;
  }
  std::optional<AuthContext> seen = turn_access_context();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->user_id, UserId(5LL));
  EXPECT_EQ(seen->role, "member");

  // Paused while the agent runs, then resumed: the facts stay behind.
  store(granted + R"(, "profile_user_pauses": {"default": ["5"]}, "profile_revocations": {"default": {"5": 1}}})");
  EXPECT_FALSE(turn_send_authorized());
  store(granted + R"(, "profile_revocations": {"default": {"5": 1}}})");
  EXPECT_FALSE(turn_send_authorized());
  EXPECT_EQ(turn_access_context(), std::nullopt);
  // An unreadable access file refuses too.
  env.set(std::string(TURN_ACCESS_ENV), value_of(*authorize({.chat_type = "private", .chat_id = 5, .from_id = 5},
                                                            std::nullopt)));
  EXPECT_TRUE(turn_send_authorized());
  put("{\"users\": ");
  EXPECT_FALSE(turn_send_authorized());
}

TEST_F(AccessTurn, TheOlderOwnerPassesInTheChildWithoutTheOwnerId) {
  store(R"({"users": {}})");
  std::optional<AuthContext> ctx = authorize({.chat_type = "private", .chat_id = 42, .from_id = 42}, 42);
  ASSERT_TRUE(ctx.has_value());
  ASSERT_TRUE(ctx->legacy);
  env.set(std::string(TURN_ACCESS_ENV), value_of(*ctx));
  EXPECT_TRUE(turn_send_authorized());
  // A legacy record claiming the member role parses but never holds.
  AuthContext member = *ctx;
  member.role = "member";
  env.set(std::string(TURN_ACCESS_ENV), value_of(member));
  EXPECT_NO_THROW(_parse_turn_access(value_of(member)));
  EXPECT_FALSE(turn_send_authorized());
  env.set(std::string(TURN_ACCESS_ENV), value_of(*ctx));
  store(R"({"users": {"42": {"enabled": false}}})");
  EXPECT_FALSE(turn_send_authorized()) << "disabled";
  store(R"({"users": {"42": {"profiles": {"default": {"role": "owner"}}}}})");
  EXPECT_FALSE(turn_send_authorized()) << "an explicit grant replaces the older path";
}

TEST_F(AccessTurn, AGroupTurnFollowsItsGroup) {
  const std::string seat = R"({"users": {}, "groups": {"-1001234": {"enabled": true, "profile": "default",
      "node": "site", "members": [77]}}, "profile_revocations": {"default": {"77": 3}}})";
  store(seat);
  env.set(std::string(TURN_ACCESS_ENV), value_of(group_context("site")));
  EXPECT_TRUE(turn_send_authorized());
  env.set(std::string(TURN_ACCESS_ENV), value_of(group_context("other")));
  EXPECT_FALSE(turn_send_authorized()) << "the group works on another node";
  env.set(std::string(TURN_ACCESS_ENV), value_of(group_context("site")));
  store(R"({"users": {}, "groups": {"-1001234": {"enabled": true, "profile": "default",
      "node": "site", "members": [78]}}, "profile_revocations": {"default": {"77": 3}}})");
  EXPECT_FALSE(turn_send_authorized()) << "the sender left the group";
}

}  // namespace
}  // namespace vardeko::access
