#include "vardeko/access_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/access_store.hpp"
#include "vardeko/access_test_support.hpp"

namespace vardeko::access {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json parse(const std::string& text) { return Json::parse(text); }

// A registry value of another kind: no row id at all.
struct Plain {
  int weight = 0;
};
// One whose row id is plain text.
struct Texted {
  std::string row_uuid{};
};

class AccessRules : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  fs::path home = make_home("desk");

  // Stored as current Telegram data (version 2), so members are not turned
  // into paused users by the conversion of older data.
  void store(const std::string& doc, std::string_view channel = "telegram") {
    Json data = parse(doc);
    if (channel == "telegram" && !data.contains("telegram_access_version")) data["telegram_access_version"] = 2;
    _write(data, {.channel = std::string(channel)});
  }
  // A desktop home whose tool lists: alpha and beta (own folders), shr (a
  // hosted share), loose (no folder), lent (own folder, marked shared).
  void list_nodes() {
    for (const char* name : {"alpha", "beta", "lent"}) fs::create_directories(home / name);
    env.set("VARDEKO_TARNIX_HOME", home.string());
    tool.reply("list-account",
               {.out = R"({"nodes": [
                 {"id": "alpha", "domains": [")" + (home / "alpha").string() + R"("]},
                 {"id": "shr", "availability": "shared", "ref": "r1", "grantMode": "hosted"},
                 {"id": "loose", "domains": []},
                 {"id": "lent", "domains": [")" + (home / "lent").string() + R"("], "shared": true},
                 {"id": "beta", "domains": [")" + (home / "beta").string() + R"("]}]})"});
  }
  static std::vector<std::string> keys(const auto& map) {
    std::vector<std::string> out;
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  }
  nodes::NodeMap registry() {
    nodes::NodeMap map;
    map.emplace_back("zeta", nodes::Node{.id = "zeta"});
    map.emplace_back("shr", nodes::Node{.id = "shr", .shared = true, .row_uuid = "r1"});
    map.emplace_back("site", nodes::Node{.id = "site"});
    map.emplace_back("other", nodes::Node{.id = "other", .shared = true, .row_uuid = "r2"});
    return map;
  }
};

TEST_F(AccessRules, GenerationsDenialsAndPausesOnLoadedData) {
  Json data = parse(R"({"profile_revocations": {"default": {"5": 3}, "other": {"6": 1}},
                        "profile_denials": {"default": ["6"]}, "profile_user_pauses": {"default": ["7"]}})");
  EXPECT_EQ(_generation(data, 5LL, "default"), 3);
  EXPECT_EQ(_generation(data, std::string("5"), "default"), 3) << "compared by the id's text";
  EXPECT_EQ(_generation(data, 6LL, "default"), 0) << "a generation on another bot does not count";
  EXPECT_EQ(_generation(data, 5LL, "missing"), 0);
  EXPECT_EQ(_generation(parse("{}"), 5LL, "default"), 0);
  EXPECT_TRUE(_denied(data, 6LL, "default"));
  EXPECT_FALSE(_denied(data, 6LL, "other"));
  EXPECT_TRUE(_paused(data, std::string("7"), "default"));
  EXPECT_FALSE(_paused(data, 6LL, "default"));
  Json invalid = parse(R"({"_invalid": true})");
  EXPECT_TRUE(_denied(invalid, 12345LL, "default")) << "unreadable data denies everyone";
  EXPECT_FALSE(_paused(invalid, 12345LL, "default"));
}

TEST_F(AccessRules, IdsInOtherDigitsNeverStandForANumericId) {
  Json data = parse(R"({"profile_revocations": {"default": {"42": 3}}, "profile_denials": {"default": ["42"]}})");
  const std::string other_digits[] = {"\xEF\xBC\x94\xEF\xBC\x92", "\xD9\xA4\xD9\xA2", "\xE0\xA5\xAA\xE0\xA5\xA8"};
  for (const std::string& id : other_digits) {
    EXPECT_EQ(_generation(data, id, "default"), 0) << id;
    EXPECT_FALSE(_denied(data, id, "default")) << id;
  }
  store(R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})");
  store(R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})", "imessage");
  for (const std::string& id : other_digits) {
    EXPECT_EQ(_profile_grant(id, "default"), std::nullopt) << id;
    EXPECT_EQ(_profile_grant(id, "default", {.channel = "imessage"}), std::nullopt) << id;
    for (const char* channel : {"telegram", "imessage"}) {
      AuthContext ctx{.user_id = id, .channel = channel};
      EXPECT_FALSE(node_allowed(ctx, "site")) << id << " " << channel;
      EXPECT_FALSE(context_authorized(ctx)) << id << " " << channel;
      EXPECT_TRUE(allowed_nodes(ctx, registry()).empty());
    }
  }
  EXPECT_TRUE(node_allowed(AuthContext{.user_id = 42LL}, "site"));
  EXPECT_TRUE(node_allowed(AuthContext{.user_id = std::string("42"), .channel = "imessage"}, "site"));
}

TEST_F(AccessRules, MembersModeOnEachChannel) {
  Json off = parse(R"({"profile_members": {"default": false}})");
  EXPECT_TRUE(members_enabled("default", {.data = &off})) << "Telegram switches members per user";
  EXPECT_FALSE(members_enabled("default", {.channel = "imessage", .data = &off}));
  Json none = parse("{}");
  EXPECT_FALSE(members_enabled("default", {.channel = "imessage", .data = &none}));
  testing_support::write_file(state / "multi-user", "yes");
  EXPECT_TRUE(members_enabled("default", {.channel = "imessage", .data = &none}));
  Json invalid = parse(R"({"_invalid": true})");
  EXPECT_FALSE(members_enabled("default", {.data = &invalid}));
  put("broken");
  EXPECT_FALSE(members_enabled());
}

TEST_F(AccessRules, AGrantIsNoneForTheDeniedPausedOrDisabled) {
  store(R"({"users": {
      "1": {"profiles": {"default": {"role": "owner"}}},
      "2": {"profiles": {"default": {"role": "member"}}},
      "3": {"enabled": false, "profiles": {"default": {"role": "owner"}}},
      "4": {"profiles": {"default": {"role": "owner"}}},
      "5": {"profiles": {"other": {"role": "owner"}}}},
      "profile_denials": {"default": ["2"]}, "profile_user_pauses": {"default": ["4"]},
      "telegram_access_version": 2})");
  EXPECT_EQ(_profile_grant(1LL), parse(R"({"role": "owner"})"));
  EXPECT_EQ(_profile_grant(2LL), std::nullopt);
  EXPECT_EQ(_profile_grant(3LL), std::nullopt);
  EXPECT_EQ(_profile_grant(4LL), std::nullopt);
  EXPECT_EQ(_profile_grant(5LL), std::nullopt);
  EXPECT_EQ(_profile_grant(5LL, "other"), parse(R"({"role": "owner"})"));
  EXPECT_EQ(_profile_grant(9LL), std::nullopt);
  // Older data: a member of a bot whose switch is off reads as paused.
  put(R"({"users": {"2": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}}}})");
  EXPECT_EQ(_profile_grant(2LL), std::nullopt);
  EXPECT_FALSE(node_allowed(AuthContext{.user_id = 2LL, .role = "member"}, "site"));
  put(R"({"users": {"2": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}}},
          "profile_members": {"default": true}})");
  EXPECT_TRUE(node_allowed(AuthContext{.user_id = 2LL, .role = "member"}, "site"));
  put("{\"users\": {\"1\": {\"label\": 1, \"label\": 2}}}");
  EXPECT_EQ(_profile_grant(1LL), std::nullopt) << "unreadable data holds no grants";
}

TEST_F(AccessRules, NodesOfAGroupContextAreItsGroupsNodeOnly) {
  store(R"({"users": {"7": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})");
  AuthContext group{.user_id = std::string("g-100"), .role = "member", .group_chat_id = -100,
                    .group_node = "site", .sender_id = 7};
  EXPECT_TRUE(node_allowed(group, "site"));
  EXPECT_FALSE(node_allowed(group, "Site"));
  EXPECT_FALSE(node_allowed(group, "other"));
}

TEST_F(AccessRules, NamedAndWildcardGrants) {
  store(R"({"users": {
      "1": {"profiles": {"default": {"role": "member", "nodes": ["site", "share:r1", "shr-name"]}}},
      "2": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}},
      "3": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
      "4": {"profiles": {"default": {"role": "owner"}}}}})");
  AuthContext named{.user_id = 1LL}, member_all{.user_id = 2LL}, owner_all{.user_id = 3LL}, bare{.user_id = 4LL};
  EXPECT_TRUE(node_allowed(named, "site"));
  EXPECT_FALSE(node_allowed(named, "Site"));
  EXPECT_FALSE(node_allowed(named, "shr")) << "a share token admits no name";
  EXPECT_FALSE(node_allowed(named, "r1"));
  EXPECT_TRUE(node_allowed(member_all, "anything"));
  EXPECT_FALSE(node_allowed(bare, "site"));
  EXPECT_FALSE(node_allowed(AuthContext{.user_id = 99LL}, "site"));

  EXPECT_EQ(keys(allowed_nodes(named, registry())), (std::vector<std::string>{"shr", "site"}));
  EXPECT_EQ(keys(allowed_nodes(member_all, registry())), (std::vector<std::string>{"zeta", "site"}));
  EXPECT_EQ(keys(allowed_nodes(owner_all, registry())), (std::vector<std::string>{"zeta", "shr", "site", "other"}));
  EXPECT_TRUE(allowed_nodes(bare, registry()).empty());
  EXPECT_TRUE(allowed_nodes(owner_all, nodes::NodeMap{}).empty());

  // A node shared by name only is reachable by node_allowed but not shown.
  nodes::NodeMap by_name;
  by_name.emplace_back("shr-name", nodes::Node{.id = "shr-name", .shared = true, .row_uuid = "r9"});
  EXPECT_TRUE(node_allowed(named, "shr-name"));
  EXPECT_TRUE(allowed_nodes(named, by_name).empty());
}

TEST_F(AccessRules, RegistryValuesOfAnyKind) {
  store(R"({"users": {"1": {"profiles": {"default": {"role": "member", "nodes": ["b", "share:r1"]}}},
                      "2": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}}}})");
  std::vector<std::pair<std::string, Plain>> plain{{"a", {1}}, {"b", {2}}, {"c", {3}}};
  auto kept = allowed_nodes(AuthContext{.user_id = 1LL}, plain);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, "b");
  EXPECT_EQ(kept[0].second.weight, 2);
  EXPECT_EQ(allowed_nodes(AuthContext{.user_id = 2LL}, plain).size(), 3u);
  std::vector<std::pair<std::string, Texted>> texted{{"x", {"r1"}}, {"b", {""}}, {"y", {"r2"}}};
  EXPECT_EQ(keys(allowed_nodes(AuthContext{.user_id = 1LL}, texted)), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(keys(allowed_nodes(AuthContext{.user_id = 2LL}, texted)), (std::vector<std::string>{"b"}));
}

TEST_F(AccessRules, AnAllNodesGrantReachesTheEligibleNodesOnTelegramOnly) {
  list_nodes();
  EXPECT_EQ(keys(eligible_nodes()), (std::vector<std::string>{"alpha", "beta"}));
  store(R"({"users": {"1": {"profiles": {"default": {"role": "member", "all_nodes": true}}}}})");
  store(R"({"users": {"1": {"profiles": {"default": {"role": "member", "all_nodes": true}}}}})", "imessage");
  AuthContext telegram{.user_id = 1LL};
  EXPECT_TRUE(node_allowed(telegram, "alpha"));
  EXPECT_TRUE(node_allowed(telegram, "beta"));
  for (const char* refused : {"shr", "loose", "lent", "home", "unknown"}) {
    EXPECT_FALSE(node_allowed(telegram, refused)) << refused;
  }
  nodes::NodeMap shown = allowed_nodes(telegram, nodes::read_registry().nodes);
  EXPECT_EQ(keys(shown), (std::vector<std::string>{"alpha", "beta"}));
  // The given registry's values are returned, in its order.
  nodes::NodeMap given;
  given.emplace_back("beta", nodes::Node{.id = "beta", .parent = "mine"});
  given.emplace_back("gamma", nodes::Node{.id = "gamma"});
  given.emplace_back("alpha", nodes::Node{.id = "alpha"});
  nodes::NodeMap kept = allowed_nodes(telegram, given);
  ASSERT_EQ(keys(kept), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(kept[0].second.parent, "mine");

  AuthContext other{.user_id = std::string("1"), .channel = "imessage"};
  EXPECT_FALSE(node_allowed(other, "alpha"));
  EXPECT_TRUE(allowed_nodes(other, given).empty());
}

TEST_F(AccessRules, WithoutADesktopHomeAnAllNodesGrantReachesNothing) {
  store(R"({"users": {"1": {"profiles": {"default": {"role": "owner", "all_nodes": true}}}}})");
  EXPECT_TRUE(eligible_nodes().empty());
  EXPECT_FALSE(node_allowed(AuthContext{.user_id = 1LL}, "alpha"));
}

TEST_F(AccessRules, TheOlderSingleOwnerReachesEverythingWhileStillAuthorized) {
  AuthContext legacy{.user_id = 42LL, .legacy = true};
  store(R"({"users": {}})");
  EXPECT_TRUE(context_authorized(legacy));
  EXPECT_TRUE(node_allowed(legacy, "anything"));
  EXPECT_EQ(keys(allowed_nodes(legacy, registry())), keys(registry()));

  // A grant for the default profile ends the older path.
  store(R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["site"]}}}}})");
  EXPECT_FALSE(context_authorized(legacy));
  EXPECT_FALSE(node_allowed(legacy, "site"));
  EXPECT_TRUE(allowed_nodes(legacy, registry()).empty());

  // On another channel a legacy context is answered from its grant.
  store(R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["site"]}}}}})", "imessage");
  AuthContext other{.user_id = std::string("42"), .legacy = true, .channel = "imessage"};
  EXPECT_TRUE(node_allowed(other, "site"));
  EXPECT_FALSE(node_allowed(other, "zeta"));
}

TEST_F(AccessRules, TheOlderOwnerPathNeedsTheDefaultProfileAndAClearRecord) {
  Json data = parse(R"({"users": {"42": {"profiles": {}}, "43": {"enabled": false},
                                  "44": {"profiles": {"default": {"role": "member"}}}},
                        "profile_user_pauses": {"default": ["45"]}, "profile_revocations": {"default": {"42": 4}}})");
  auto ctx = _legacy_from_data(data, 42, 42, "default");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->role, "owner");
  EXPECT_TRUE(ctx->legacy);
  EXPECT_EQ(ctx->access_generation, 4);
  EXPECT_EQ(ctx->principal, std::nullopt) << "no bot settings store in force";
  EXPECT_EQ(_legacy_from_data(data, 42, std::nullopt, "default"), std::nullopt);
  EXPECT_EQ(_legacy_from_data(data, 42, 41, "default"), std::nullopt);
  EXPECT_EQ(_legacy_from_data(data, 42, 42, "other"), std::nullopt);
  EXPECT_EQ(_legacy_from_data(data, 43, 43, "default"), std::nullopt);
  EXPECT_EQ(_legacy_from_data(data, 44, 44, "default"), std::nullopt);
  EXPECT_EQ(_legacy_from_data(data, 45, 45, "default"), std::nullopt);
  // An explicit grant wins over the older path.
  auto member = _authorize_id(data, 44, 44, "default");
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->role, "member");
  EXPECT_FALSE(member->legacy);
  EXPECT_EQ(member->principal, (state::Principal{44LL, "default", "telegram", false}));
}

TEST_F(AccessRules, APrivateContextHoldsWhileRoleAndGenerationStay) {
  store(R"({"users": {"5": {"profiles": {"default": {"role": "owner"}}}}})");
  AuthContext ctx{.user_id = 5LL};
  EXPECT_TRUE(context_authorized(ctx));
  EXPECT_FALSE(context_authorized(AuthContext{.user_id = 5LL, .role = "member"}));
  EXPECT_FALSE(context_authorized(AuthContext{.user_id = std::string("5")})) << "a text id on Telegram";
  EXPECT_FALSE(context_authorized(AuthContext{.user_id = 0LL}));
  store(R"({"users": {"5": {"profiles": {"default": {"role": "owner"}}}},
            "profile_revocations": {"default": {"5": 1}}})");
  EXPECT_FALSE(context_authorized(ctx)) << "the generation moved on";
  EXPECT_TRUE(context_authorized(AuthContext{.user_id = 5LL, .access_generation = 1}));
  store(R"({"users": {"5": {"profiles": {"default": {"role": "owner"}}}},
            "profile_user_pauses": {"default": ["5"]}, "profile_revocations": {"default": {"5": 1}}})");
  EXPECT_FALSE(context_authorized(AuthContext{.user_id = 5LL, .access_generation = 1}));
}

TEST_F(AccessRules, OtherChannelsCompareTheRoleOnly) {
  store(R"({"users": {"alice": {"profiles": {"default": {"role": "member"}}}},
            "profile_revocations": {"default": {"alice": 9}}, "profile_members": {"default": true}})",
        "imessage");
  EXPECT_TRUE(context_authorized(AuthContext{.user_id = std::string("alice"), .role = "member", .channel = "imessage"}));
  EXPECT_FALSE(context_authorized(AuthContext{.user_id = std::string("alice"), .channel = "imessage"}));
}

TEST_F(AccessRules, AGroupContextHoldsWhileItsSeatAndSenderDo) {
  const std::string base = R"({"users": {"7": {}}, "groups": {"-100": {"profile": "default", "node": "site",
      "members": [7]}}, "profile_revocations": {"default": {"7": 2}}})";
  AuthContext group{.user_id = std::string("g-100"), .role = "member", .group_chat_id = -100,
                    .group_node = "site", .sender_id = 7, .access_generation = 2};
  store(base);
  EXPECT_TRUE(context_authorized(group));
  AuthContext stale = group;
  stale.access_generation = 1;
  EXPECT_FALSE(context_authorized(stale));
  AuthContext moved = group;
  moved.group_node = "other";
  EXPECT_FALSE(context_authorized(moved));
  AuthContext stranger = group;
  stranger.sender_id = 8;
  EXPECT_FALSE(context_authorized(stranger));
  const char* const broken[] = {
      R"({"users": {"7": {}}, "groups": {"-100": {"profile": "default", "node": "site", "members": [7],
          "enabled": false}}, "profile_revocations": {"default": {"7": 2}}})",
      R"({"users": {"7": {}}, "groups": {"-100": {"profile": "second", "node": "site", "members": [7]}},
          "profile_revocations": {"default": {"7": 2}}})",
      R"({"users": {"7": {"enabled": false}}, "groups": {"-100": {"profile": "default", "node": "site",
          "members": [7]}}, "profile_revocations": {"default": {"7": 2}}})",
      R"({"users": {}, "groups": {"-100": {"profile": "default", "node": "site", "members": [7]}},
          "profile_denials": {"default": ["7"]}, "profile_revocations": {"default": {"7": 2}}})",
      R"({"users": {}, "groups": {}, "profile_revocations": {"default": {"7": 2}}})",
  };
  for (const char* doc : broken) {
    store(doc);
    EXPECT_FALSE(context_authorized(group)) << doc;
  }
}

}  // namespace
}  // namespace vardeko::access
