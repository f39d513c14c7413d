#include "vardeko/access/rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"
#include "vardeko/state/store.hpp"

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


// --- Private message authorization -------------------------------------------------

SenderIdentity private_from(long long id) { return {.chat_type = "private", .chat_id = id, .from_id = id}; }

// What one authorization gave, in a form a table can state: "-" for a
// refusal, else the role with " legacy" for the older owner path and the
// generation when it is not 0.
std::string outcome(const std::optional<AuthContext>& ctx) {
  if (!ctx) return "-";
  std::string text = ctx->role + (ctx->legacy ? " legacy" : "");
  if (ctx->access_generation != 0) text += " gen" + std::to_string(ctx->access_generation);
  return text;
}

TEST_F(AccessRules, PrivateSendersAgainstATableOfAccessFiles) {
  struct Case {
    const char* what;
    const char* doc;  // access.json; nullptr: no file; a text starting "!" is written raw
    long long sender;
    std::optional<long long> owner;
    std::string profile;
    std::string expected;  // outcome()
    std::string reason;    // deny_reason for the same sender
  };
  const std::vector<Case> cases{
      {"no file, the stored owner", nullptr, 42, 42, "default", "owner legacy", "not-owner"},
      {"no file, no stored owner", nullptr, 42, std::nullopt, "default", "-", "not-owner"},
      {"no file, someone else", nullptr, 43, 42, "default", "-", "not-owner"},
      {"no file, the stored owner on another bot", nullptr, 42, 42, "second", "-", "not-owner"},
      {"owner grant", R"({"users": {"5": {"profiles": {"default": {"role": "owner"}}}}})", 5, std::nullopt,
       "default", "owner", "not-owner"},
      {"member grant", R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}}})", 5, 42, "default",
       "member", "not-owner"},
      {"explicit enabled", R"({"users": {"5": {"enabled": true, "profiles": {"default": {"role": "owner"}}}}})", 5,
       std::nullopt, "default", "owner", "not-owner"},
      {"disabled owner", R"({"users": {"5": {"enabled": false, "profiles": {"default": {"role": "owner"}}}}})", 5,
       std::nullopt, "default", "-", "not-owner"},
      {"denied owner", R"({"users": {"5": {"profiles": {"default": {"role": "owner"}}}},
          "profile_denials": {"default": ["5"]}})", 5, std::nullopt, "default", "-", "not-owner"},
      {"paused member", R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}},
          "profile_user_pauses": {"default": ["5"]}})", 5, std::nullopt, "default", "-", "user-paused"},
      {"paused on another bot only", R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}},
          "profile_user_pauses": {"second": ["5"]}})", 5, std::nullopt, "default", "member", "not-owner"},
      {"denied on another bot only", R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}},
          "profile_denials": {"second": ["5"]}})", 5, std::nullopt, "default", "member", "not-owner"},
      {"grant for another bot", R"({"users": {"5": {"profiles": {"second": {"role": "owner"}}}}})", 5,
       std::nullopt, "default", "-", "not-owner"},
      {"grant for this bot", R"({"users": {"5": {"profiles": {"second": {"role": "owner"}}}}})", 5, std::nullopt,
       "second", "owner", "not-owner"},
      {"generation recorded", R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}},
          "profile_revocations": {"default": {"5": 3}, "second": {"5": 7}}})", 5, std::nullopt, "default",
       "member gen3", "not-owner"},
      {"stored owner with a member grant", R"({"users": {"42": {"profiles": {"default": {"role": "member"}}}}})",
       42, 42, "default", "member", "not-owner"},
      {"stored owner, empty grants", R"({"users": {"42": {"profiles": {}}},
          "profile_revocations": {"default": {"42": 2}}})", 42, 42, "default", "owner legacy gen2", "not-owner"},
      {"stored owner, grant only elsewhere", R"({"users": {"42": {"profiles": {"second": {"role": "member"}}}}})",
       42, 42, "default", "owner legacy", "not-owner"},
      {"stored owner, disabled", R"({"users": {"42": {"enabled": false}}})", 42, 42, "default", "-", "not-owner"},
      {"stored owner, denied", R"({"users": {}, "profile_denials": {"default": ["42"]}})", 42, 42, "default", "-",
       "not-owner"},
      {"stored owner, paused", R"({"users": {}, "profile_user_pauses": {"default": ["42"]}})", 42, 42, "default",
       "-", "user-paused"},
      {"unregistered", R"({"users": {"5": {"profiles": {"default": {"role": "owner"}}}}})", 6, 42, "default", "-",
       "not-owner"},
      // Older data: a member of a bot whose member switch was off is paused.
      {"older data, members off", R"(!{"users": {"5": {"profiles": {"default": {"role": "member"}}}},
          "profile_members": {"default": false}})", 5, std::nullopt, "default", "-", "user-paused"},
      {"unreadable file, stored owner", "!{\"users\": ", 42, 42, "default", "-", "not-owner"},
      {"unreadable file, paused granted user", R"(!{"users": {"5": {"profiles": {"default": {"role": "owner"}}}},
          "profile_user_pauses": {"default": ["5"]}, "users": {}})", 5, std::nullopt, "default", "-", "not-owner"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(telegram_file());
    if (c.doc != nullptr && c.doc[0] == '!') {
      put(c.doc + 1);
    } else if (c.doc != nullptr) {
      store(c.doc);
    }
    AuthorizeOptions options{.profile = c.profile};
    std::optional<AuthContext> ctx = authorize(private_from(c.sender), c.owner, options);
    EXPECT_EQ(outcome(ctx), c.expected) << c.what;
    EXPECT_EQ(outcome(_authorize_id(_load(), c.sender, c.owner, c.profile)), c.expected) << c.what;
    EXPECT_EQ(deny_reason(private_from(c.sender), c.owner, options), c.reason) << c.what;
    if (!ctx) continue;
    EXPECT_EQ(ctx->user_id, UserId(c.sender)) << c.what;
    EXPECT_EQ(ctx->profile, c.profile) << c.what;
    EXPECT_EQ(ctx->channel, "telegram") << c.what;
    EXPECT_EQ(ctx->group_chat_id, std::nullopt) << c.what;
    EXPECT_EQ(ctx->inbound, std::nullopt) << c.what;
    if (!ctx->legacy) {
      EXPECT_EQ(ctx->principal, (state::Principal{c.sender, c.profile, "telegram", false})) << c.what;
    } else {
      EXPECT_EQ(ctx->principal, std::nullopt) << c.what << ": no bot settings store in force";
    }
    EXPECT_TRUE(context_authorized(*ctx, c.owner)) << c.what << ": a fresh context holds";
    EXPECT_EQ(outcome(_legacy_owner_context(c.sender, c.owner, options)), ctx->legacy ? c.expected : "-") << c.what;
  }
}

TEST_F(AccessRules, SendersRefusedWhateverTheFileGrants) {
  // 42 is the stored owner and holds an owner grant, so only the identity
  // and the profile name can refuse here.
  store(R"({"users": {"42": {"profiles": {"default": {"role": "owner"}}}}})");
  struct Case {
    const char* what;
    SenderIdentity update;
    std::string profile;
  };
  const std::vector<Case> cases{
      {"group", {.chat_type = "group", .chat_id = 42, .from_id = 42}, "default"},
      {"supergroup", {.chat_type = "supergroup", .chat_id = -100, .from_id = 42}, "default"},
      {"channel", {.chat_type = "channel", .chat_id = 42, .from_id = 42}, "default"},
      {"chat and sender differ", {.chat_type = "private", .chat_id = 43, .from_id = 42}, "default"},
      {"no chat id", {.chat_type = "private", .chat_id = std::nullopt, .from_id = 42}, "default"},
      {"no sender id", {.chat_type = "private", .chat_id = 42, .from_id = std::nullopt}, "default"},
      {"zero", {.chat_type = "private", .chat_id = 0, .from_id = 0}, "default"},
      {"negative", {.chat_type = "private", .chat_id = -42, .from_id = -42}, "default"},
      {"capital profile", private_from(42), "Default"},
      {"not a slug", private_from(42), "my bot"},
      {"empty profile", private_from(42), ""},
      {"slug too long", private_from(42), std::string(33, 'a')},
  };
  for (const Case& c : cases) {
    std::optional<AuthContext> ctx;
    EXPECT_NO_THROW(ctx = authorize(c.update, 42, {.profile = c.profile})) << c.what;
    EXPECT_EQ(ctx, std::nullopt) << c.what;
  }
  EXPECT_EQ(outcome(authorize(private_from(42), 42)), "owner") << "the same sender in a private chat";
  EXPECT_EQ(outcome(authorize(private_from(42), 42, {.profile = std::string(32, 'a')})), "-")
      << "a 32-character slug is a name, refused for want of a grant";
  // A file name left as a dangling link refuses everyone.
  std::filesystem::remove(telegram_file());
  std::filesystem::create_symlink(state / "gone.json", telegram_file());
  EXPECT_EQ(authorize(private_from(42), 42), std::nullopt);
  EXPECT_EQ(_legacy_owner_context(42, 42), std::nullopt);
  EXPECT_FALSE(context_authorized(AuthContext{.user_id = 42LL}));
  EXPECT_EQ(deny_reason(private_from(42), 42), "not-owner");
  EXPECT_EQ(deny_reason(SenderIdentity{.chat_type = "private"}, 42), "not-owner") << "no sender id";
}

TEST_F(AccessRules, AContextMadeBeforeAPauseOrRemovalNeverHoldsAgain) {
  const std::string granted = R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}})";
  store(granted + "}");
  std::optional<AuthContext> before = authorize(private_from(5), std::nullopt);
  ASSERT_TRUE(before.has_value());
  // Paused (the generation rises), then resumed.
  store(granted + R"(, "profile_user_pauses": {"default": ["5"]}, "profile_revocations": {"default": {"5": 1}}})");
  EXPECT_FALSE(context_authorized(*before));
  EXPECT_EQ(deny_reason(private_from(5), std::nullopt), "user-paused");
  store(granted + R"(, "profile_revocations": {"default": {"5": 1}}})");
  EXPECT_FALSE(context_authorized(*before)) << "resumed, but the old context stays behind";
  std::optional<AuthContext> resumed = authorize(private_from(5), std::nullopt);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(context_authorized(*resumed));
  // Removed (denied, the generation rises again), then added back.
  store(granted + R"(, "profile_denials": {"default": ["5"]}, "profile_revocations": {"default": {"5": 2}}})");
  EXPECT_FALSE(context_authorized(*resumed));
  store(granted + R"(, "profile_denials": {"default": []}, "profile_revocations": {"default": {"5": 2}}})");
  EXPECT_FALSE(context_authorized(*resumed));
  EXPECT_EQ(outcome(authorize(private_from(5), std::nullopt)), "member gen2");
  // A role change ends contexts of the old role.
  store(R"({"users": {"5": {"profiles": {"default": {"role": "owner"}}}},
            "profile_revocations": {"default": {"5": 2}}})");
  EXPECT_FALSE(context_authorized(*resumed)) << "a member context once the grant says owner";
  std::optional<AuthContext> owner = authorize(private_from(5), std::nullopt);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->role, "owner");
  store(R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}},
            "profile_revocations": {"default": {"5": 2}}})");
  EXPECT_FALSE(context_authorized(*owner));
}

TEST_F(AccessRules, TheOlderOwnerContextHoldsWithOrWithoutTheOwnerId) {
  store(R"({"users": {}})");
  std::optional<AuthContext> ctx = authorize(private_from(42), 42);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(context_authorized(*ctx, 42));
  EXPECT_TRUE(context_authorized(*ctx)) << "a child process knows no owner id";
  EXPECT_FALSE(context_authorized(*ctx, 41)) << "another stored owner";
  AuthContext member_legacy = *ctx;
  member_legacy.role = "member";
  EXPECT_FALSE(context_authorized(member_legacy)) << "the older path only ever gives owners";
  store(R"({"users": {"42": {"profiles": {"default": {"role": "owner"}}}}})");
  EXPECT_FALSE(context_authorized(*ctx)) << "an explicit grant makes a fresh context no longer legacy";
  EXPECT_FALSE(context_authorized(*ctx, 42));
  EXPECT_EQ(outcome(authorize(private_from(42), 42)), "owner");
}

state::StoreActivity fake_activity = state::StoreActivity::inactive;
state::StoreActivity fake_active(std::string_view) { return fake_activity; }

TEST_F(AccessRules, TheOlderOwnerGetsARootPrincipalWhileTheSettingsStoreIsInForce) {
  state::CatalogStore previous = state::install_catalog_store({.active = fake_active});
  struct Restore {
    state::CatalogStore store;
    ~Restore() { state::install_catalog_store(store); }
  } restore{previous};
  const std::pair<state::StoreActivity, bool> cases[] = {
      {state::StoreActivity::inactive, false},
      {state::StoreActivity::active, true},
      {state::StoreActivity::unreadable, true},
  };
  for (auto [activity, rooted] : cases) {
    fake_activity = activity;
    std::optional<state::Principal> principal = _legacy_catalog_principal(42, "default");
    ASSERT_EQ(principal.has_value(), rooted) << static_cast<int>(activity);
    std::optional<AuthContext> ctx = authorize(private_from(42), 42);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->principal, principal);
    if (rooted) {
      EXPECT_EQ(*principal, (state::Principal{42LL, "default", "telegram", true}));
    }
  }
}

}  // namespace
}  // namespace vardeko::access
