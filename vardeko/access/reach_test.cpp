#include "vardeko/access/reach.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Ids = std::vector<UserId>;

class AccessReach : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  void store(const std::string& doc, std::string_view channel = "telegram") {
    Json data = Json::parse(doc);
    if (channel == "telegram" && !data.contains("telegram_access_version")) data["telegram_access_version"] = 2;
    _write(data, {.channel = std::string(channel)});
  }
  // User 5's current Telegram file: one grant on "default", plus whatever
  // `extra` adds.
  static std::string with_grant(const std::string& grant, const std::string& user_extra = "",
                                const std::string& extra = "") {
    return R"({"telegram_access_version": 2, "users": {"5": {"label": "E", )" + user_extra +
           R"("profiles": {"default": )" + grant + "}}}" + extra + "}";
  }
  static AuthContext person(UserId id = 5LL, std::string role = "member", std::string channel = "telegram") {
    return {.user_id = std::move(id), .role = std::move(role), .channel = std::move(channel)};
  }
};

TEST_F(AccessReach, LanesAgainstATableOfAccessFiles) {
  const std::string member = R"({"role": "member", "nodes": ["web"], "threads": ["default", "x"]})";
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::pair<std::string, bool>> nodes;
    std::vector<std::pair<std::optional<std::string>, bool>> threads;
    Strings listed;
  };
  const std::vector<Case> cases{
      {"no file", "", {{"web", false}}, {{"default", false}}, {"default"}},
      {"member", with_grant(member), {{"web", true}, {"Web", false}, {"api", false}},
       {{"default", true}, {"x", true}, {"y", false}, {std::nullopt, false}}, {"default", "x"}},
      {"empty threads", with_grant(R"({"role": "member", "nodes": ["web"], "threads": []})"), {{"web", true}},
       {{"default", false}, {"", false}}, {"default"}},
      {"owner wildcard", with_grant(R"({"role": "owner", "nodes": ["*"], "threads": ["*"]})"),
       {{"any", true}}, {{"any", true}, {std::nullopt, true}}, {"*"}},
      {"disabled", with_grant(member, R"("enabled": false, )"), {{"web", false}}, {{"x", false}}, {"default"}},
      {"denied", with_grant(member, "", R"(, "profile_denials": {"default": ["5"]})"), {{"web", false}},
       {{"x", false}}, {"default"}},
      {"paused", with_grant(member, "", R"(, "profile_user_pauses": {"default": ["5"]})"), {{"web", false}},
       {{"default", false}}, {"default"}},
      {"denied on another bot", with_grant(member, "", R"(, "profile_denials": {"work": ["5"]})"),
       {{"web", true}}, {{"x", true}}, {"default", "x"}},
      {"trailing white space", with_grant(member) + "\n", {{"web", true}}, {{"x", true}}, {"default", "x"}},
      {"damaged", "{" + with_grant(member), {{"web", false}}, {{"x", false}}, {"default"}},
  };
  for (const Case& c : cases) {
    fs::remove(telegram_file());
    if (!c.doc.empty()) put(c.doc);
    for (const auto& [node, allowed] : c.nodes) {
      EXPECT_EQ(node_allowed(person(), node), allowed) << c.name << " " << node;
    }
    for (const auto& [thread, allowed] : c.threads) {
      EXPECT_EQ(thread_allowed(person(), thread), allowed) << c.name << " " << thread.value_or("<none>");
    }
    EXPECT_EQ(allowed_threads(person()), c.listed) << c.name;
  }
}

TEST_F(AccessReach, AGroupWorksInItsNodeAndTheDefaultThreadOnly) {
  store(with_grant(R"({"role": "owner", "nodes": ["*"], "threads": ["*"]})"));
  AuthContext group{.user_id = std::string("g-100"), .role = "member", .group_chat_id = -100, .group_node = "web",
                    .sender_id = 5};
  EXPECT_TRUE(node_allowed(group, "web"));
  EXPECT_FALSE(node_allowed(group, "WEB"));
  EXPECT_FALSE(node_allowed(group, "api")) << "the sender's own wildcard does not count";
  EXPECT_TRUE(thread_allowed(group, std::nullopt));
  EXPECT_TRUE(thread_allowed(group, ""));
  EXPECT_TRUE(thread_allowed(group, "default"));
  EXPECT_FALSE(thread_allowed(group, "x"));
}

TEST_F(AccessReach, TheOlderOwnerReachesEveryThreadWhileStillAuthorized) {
  AuthContext legacy{.user_id = 42LL, .legacy = true};
  EXPECT_TRUE(thread_allowed(legacy, "anything"));
  EXPECT_EQ(allowed_threads(legacy), Strings{"*"});
  store(R"({"users": {}, "profile_denials": {"default": ["42"]}})");
  EXPECT_FALSE(thread_allowed(legacy, "anything"));
  EXPECT_FALSE(node_allowed(legacy, "web"));
  EXPECT_EQ(allowed_threads(legacy), Strings{"*"}) << "the list does not re-check";
  // On another channel a legacy context is answered from its grant.
  store(R"({"users": {"bob": {"label": "B", "profiles": {"default": {"role": "owner", "nodes": [],
          "threads": ["t"]}}}}})", "imessage");
  AuthContext other{.user_id = std::string("bob"), .legacy = true, .channel = "imessage"};
  EXPECT_TRUE(thread_allowed(other, "t"));
  EXPECT_FALSE(thread_allowed(other, "u"));
  EXPECT_EQ(allowed_threads(other), Strings{"t"});
}

TEST_F(AccessReach, AllowedThreadsIsAFreshListInGrantOrder) {
  store(with_grant(R"({"role": "member", "nodes": [], "threads": ["b", "a", "b"]})"));
  Strings first = allowed_threads(person());
  EXPECT_EQ(first, (Strings{"b", "a", "b"}));
  first.clear();
  EXPECT_EQ(allowed_threads(person()).size(), 3u);
}

TEST_F(AccessReach, ManagingDependsOnTheRoleAlone) {
  EXPECT_TRUE(can_manage(person(5LL, "owner", "imessage")));
  EXPECT_TRUE(can_manage({.user_id = std::string("g-1"), .role = "owner", .group_chat_id = -1}));
  store(with_grant(R"({"role": "member", "nodes": [], "threads": [], "rename": true})"));
  EXPECT_FALSE(can_manage(person()));
  EXPECT_TRUE(can_rename(person()));
}

TEST_F(AccessReach, RenameRights) {
  const std::string owner = R"({"role": "owner", "nodes": [], "threads": []})";
  auto member = [](const std::string& rename) {
    return R"({"role": "member", "nodes": [], "threads": [])" + rename + "}";
  };
  struct Case {
    std::string name;
    std::string doc;
    AuthContext ctx;
    bool expected;
  };
  const std::vector<Case> cases{
      {"owner grant", with_grant(owner), person(), true},
      {"member with the flag", with_grant(member(R"(, "rename": true)")), person(), true},
      {"member without", with_grant(member("")), person(), false},
      {"flag false", with_grant(member(R"(, "rename": false)")), person(), false},
      {"flag a number", with_grant(member(R"(, "rename": 1)")), person(), false},
      {"flag a text", with_grant(member(R"(, "rename": "true")")), person(), false},
      {"disabled", with_grant(member(R"(, "rename": true)"), R"("enabled": false, )"), person(), false},
      {"paused", with_grant(member(R"(, "rename": true)"), "", R"(, "profile_user_pauses": {"default": ["5"]})"),
       person(), false},
      {"denied owner", with_grant(owner, "", R"(, "profile_denials": {"default": ["5"]})"), person(5LL, "owner"), false},
      {"no grant", R"({"users": {}})", person(5LL, "owner"), false},
      {"group chat, owner", with_grant(owner),
       {.user_id = std::string("g-1"), .role = "owner", .group_chat_id = -1, .sender_id = 5}, false},
      {"older owner without any entry", R"({"users": {}})", {.user_id = 42LL, .legacy = true}, true},
      {"older context as a member", R"({"users": {}})", {.user_id = 42LL, .role = "member", .legacy = true}, false},
  };
  for (const Case& c : cases) {
    put(c.doc);
    ASSERT_FALSE(_load().contains("_invalid")) << c.name;
    EXPECT_EQ(can_rename(c.ctx), c.expected) << c.name;
  }
  store(R"({"users": {"bob": {"label": "B", "profiles": {"default": {"role": "owner", "nodes": [],
          "threads": []}}}}})", "imessage");
  EXPECT_FALSE(can_rename(person(std::string("bob"), "owner", "imessage"))) << "Telegram only";
}

TEST_F(AccessReach, OwnerMenuAudiences) {
  const std::string owner = R"({"role": "owner", "nodes": [], "threads": []})";
  const std::string member = R"({"role": "member", "nodes": [], "threads": []})";
  store(R"({"users": {
      "10": {"label": "a", "profiles": {"default": )" + owner + R"(}},
      "9": {"label": "b", "profiles": {"default": )" + owner + R"(}},
      "11": {"label": "denied", "profiles": {"default": )" + owner + R"(}},
      "12": {"label": "paused", "profiles": {"default": )" + owner + R"(}},
      "13": {"label": "member", "profiles": {"default": )" + member + R"(}},
      "14": {"label": "disabled", "enabled": false, "profiles": {"default": )" + owner + R"(}},
      "15": {"label": "elsewhere", "profiles": {"work": )" + owner + R"(}}},
    "profile_denials": {"default": ["11", "16"]},
    "profile_user_pauses": {"default": ["12", "17"]}})");
  EXPECT_EQ(owner_menu_ids(), (Ids{9LL, 10LL})) << "ascending by number";
  EXPECT_EQ(owner_menu_ids("default", 10), (Ids{9LL, 10LL})) << "the bound owner occurs once";
  EXPECT_EQ(owner_menu_ids("default", 20), (Ids{9LL, 10LL, 20LL})) << "the older owner without a grant";
  EXPECT_EQ(owner_menu_ids("work", 20), (Ids{15LL})) << "the older owner is only the default bot's";
  for (long long refused : {0LL, -3LL, 11LL, 12LL, 13LL, 14LL, 16LL, 17LL}) {
    EXPECT_EQ(owner_menu_ids("default", refused), (Ids{9LL, 10LL})) << refused;
  }
  EXPECT_EQ(owner_menu_cleanup_ids(), (Ids{9LL, 10LL, 11LL, 12LL, 13LL, 14LL, 16LL, 17LL}));
  EXPECT_EQ(owner_menu_cleanup_ids("work"), (Ids{15LL}));
  EXPECT_EQ(owner_menu_cleanup_ids("none"), Ids{});
}

TEST_F(AccessReach, OwnerMenusOnOtherChannels) {
  store(R"({"users": {"bob": {"label": "B", "profiles": {"default": {"role": "owner", "nodes": [], "threads": []}}},
                      "amy": {"label": "A", "profiles": {"default": {"role": "member", "nodes": [], "threads": []}}},
                      "cid": {"label": "C", "profiles": {"default": {"role": "owner", "nodes": [], "threads": []}}}},
            "profile_denials": {"default": ["cid", "dan"]}})", "imessage");
  EXPECT_EQ(owner_menu_ids("default", 7, {.channel = "imessage"}), (Ids{std::string("bob")}))
      << "no bound owner on other channels";
  EXPECT_EQ(owner_menu_cleanup_ids("default", {.channel = "imessage"}),
            (Ids{std::string("amy"), std::string("bob"), std::string("cid"), std::string("dan")}));
}

TEST_F(AccessReach, OwnerMenusWithoutOrWithAnUnreadableFile) {
  EXPECT_EQ(owner_menu_ids("default", 7), (Ids{7LL}));
  EXPECT_EQ(owner_menu_ids(), Ids{});
  EXPECT_EQ(owner_menu_cleanup_ids(), Ids{});
  put("{broken");
  EXPECT_THROW(owner_menu_ids("default", 7), AccessDataError);
  EXPECT_THROW(owner_menu_cleanup_ids(), AccessDataError);
  fs::remove(telegram_file());
  fs::create_symlink(tmp / "gone.json", telegram_file());
  EXPECT_THROW(owner_menu_ids(), AccessDataError);
}

}  // namespace
}  // namespace vardeko::access
