#include "vardeko/access/groups.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ids = std::vector<long long>;

const std::string kSlug = " must be lowercase letters/digits/hyphens, starting with a letter.";

class AccessGroups : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  void store(const std::string& doc) {
    Json data = Json::parse(doc);
    if (!data.contains("telegram_access_version")) data["telegram_access_version"] = 2;
    _write(data);
  }
  Json group(const std::string& key) { return _load()["groups"][key]; }
};

TEST_F(AccessGroups, AddGroupBuildsTheRecord) {
  EXPECT_EQ(add_group(-100123, {.members = {5, 5, 7}, .node = "web"}),
            (Result{true, "group -100123 is allowed on default."}));
  EXPECT_EQ(group("-100123"), Json::parse(R"({"profile": "default", "enabled": true, "label": "", "members": [5, 7],
                                         "ignore_bots": [], "node": "web", "chime": "normal"})"));
  EXPECT_TRUE(add_group(-5, {.members = {9}, .node = "api", .label = "  Team  ", .ignore_bots = Ids{3, 4, 3},
                             .profile = "work"}).ok);
  EXPECT_EQ(group("-5")["label"], "Team");
  EXPECT_EQ(group("-5")["ignore_bots"], Json::parse("[3, 4]"));
  EXPECT_EQ(group("-5")["profile"], "work");
}

TEST_F(AccessGroups, AddGroupAgainReplacesTheRecordWhateverItsProfile) {
  ASSERT_TRUE(add_group(-5, {.members = {1, 2}, .node = "a", .ignore_bots = Ids{8}, .profile = "work"}).ok);
  ASSERT_TRUE(set_group_chime(-5, "off", {.profile = "work"}).ok);
  ASSERT_TRUE(add_group(-5, {.members = {3}, .node = "b"}).ok);
  EXPECT_EQ(group("-5"), Json::parse(R"({"profile": "default", "enabled": true, "label": "", "members": [3],
                                    "ignore_bots": [], "node": "b", "chime": "normal"})"));
}

TEST_F(AccessGroups, RefusedChangesWriteNothing) {
  store(R"({"groups": {"-5": {"profile": "work", "enabled": true, "label": "", "members": [1],
                              "ignore_bots": [], "node": "n", "chime": "normal"}}})");
  const std::string before = bytes();
  struct Case {
    std::string name;
    std::function<Result()> call;
    std::string message;
  };
  const std::string not_group = "A Telegram group id is a negative integer.";
  const std::vector<Case> cases{
      {"chat id 0", [] { return add_group(0, {.members = {1}, .node = "n"}); }, not_group},
      {"positive chat id", [] { return add_group(42, {.members = {1}, .node = "n"}); }, not_group},
      {"chat id before member", [] { return add_group(42, {.members = {0}, .node = "n"}); }, not_group},
      {"member 0", [] { return add_group(-7, {.members = {1, 0}, .node = "n"}); },
       "Member id must be a positive integer."},
      {"negative member", [] { return add_group(-7, {.members = {-3}, .node = "n"}); },
       "Member id must be a positive integer."},
      {"no members", [] { return add_group(-7, {.node = "n"}); }, "Add at least one member id."},
      {"profile before node", [] { return add_group(-7, {.members = {1}, .node = " n", .profile = "X"}); },
       "Profile" + kSlug},
      {"node before bot", [] { return add_group(-7, {.members = {1}, .node = " n", .ignore_bots = Ids{0}}); },
       "Node name must be non-empty and not padded with spaces."},
      {"empty node", [] { return add_group(-7, {.members = {1}}); },
       "Node name must be non-empty and not padded with spaces."},
      {"bot id", [] { return add_group(-7, {.members = {1}, .node = "n", .ignore_bots = Ids{2, -1}}); },
       "Bot id must be a positive integer."},
      {"member of unknown group", [] { return add_group_member(-9, 0, {}); }, "no group -9 on default."},
      {"member of another profile's group", [] { return add_group_member(-5, 3, {}); }, "no group -5 on default."},
      {"bad member", [] { return add_group_member(-5, 0, {.profile = "work"}); },
       "Member id must be a positive integer."},
      {"remove from another profile", [] { return remove_group_member(-5, 1, {}); }, "no group -5 on default."},
      {"remove bad member", [] { return remove_group_member(-5, -1, {.profile = "work"}); },
       "Member id must be a positive integer."},
      {"bot of unknown group", [] { return add_ignore_bot(-9, 0, {.profile = "work"}); }, "no group -9 on work."},
      {"bad bot", [] { return add_ignore_bot(-5, 0, {.profile = "work"}); }, "Bot id must be a positive integer."},
      {"chime case", [] { return set_group_chime(-9, "Quiet", {}); }, "chime must be normal, quiet, or off."},
      {"chime of another profile", [] { return set_group_chime(-5, "off", {}); }, "no group -5 on default."},
      {"remove another profile's", [] { return remove_group(-5, {}); }, "no group -5 on default."},
      {"remove positive id", [] { return remove_group(5, {}); }, not_group},
      {"remove bad profile", [] { return remove_group(-5, {.profile = "Work"}); }, "Profile" + kSlug},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), (Result{false, c.message})) << c.name;
    EXPECT_EQ(bytes(), before) << c.name;
  }
}

TEST_F(AccessGroups, MembersBotsChimeAndRemoval) {
  ASSERT_TRUE(add_group(-100, {.members = {1, 2}, .node = "n"}).ok);
  EXPECT_EQ(add_group_member(-100, 3, {}), (Result{true, "added 3 to group -100."}));
  EXPECT_EQ(add_group_member(-100, 3, {}), (Result{true, "added 3 to group -100."}));
  EXPECT_EQ(group("-100")["members"], Json::parse("[1, 2, 3]"));
  EXPECT_EQ(remove_group_member(-100, 2, {}), (Result{true, "removed 2 from group -100."}));
  EXPECT_EQ(remove_group_member(-100, 9, {}), (Result{true, "removed 9 from group -100."}));
  EXPECT_EQ(group("-100")["members"], Json::parse("[1, 3]"));
  EXPECT_EQ(add_ignore_bot(-100, 77, {}), (Result{true, "ignored bot 77 in group -100."}));
  EXPECT_EQ(add_ignore_bot(-100, 77, {}), (Result{true, "ignored bot 77 in group -100."}));
  EXPECT_EQ(group("-100")["ignore_bots"], Json::parse("[77]"));
  for (const std::string mode : {"quiet", "off", "normal"}) {
    EXPECT_EQ(set_group_chime(-100, mode, {}), (Result{true, "group -100 chime is " + mode + "."}));
    EXPECT_EQ(group("-100")["chime"], mode);
  }
  EXPECT_EQ(remove_group(-100, {}), (Result{true, "removed group -100."}));
  EXPECT_FALSE(_load()["groups"].contains("-100"));
  EXPECT_EQ(remove_group(-100, {}), (Result{false, "no group -100 on default."}));
}

TEST_F(AccessGroups, ADisabledGroupIsFoundForChangesButNotGranted) {
  store(R"({"groups": {"-5": {"profile": "default", "enabled": false, "members": [1], "node": "n"},
                       "-6": {"profile": "work", "members": [1], "node": "n"}}})");
  EXPECT_TRUE(add_group_member(-5, 2, {}).ok);
  EXPECT_EQ(group("-5")["enabled"], false);
  EXPECT_FALSE(group_grant(-5, {}));
  EXPECT_FALSE(group_grant(-6, {})) << "another profile's group";
  EXPECT_FALSE(group_grant(6, {.profile = "work"})) << "a positive chat id";
  EXPECT_FALSE(group_grant(-6, {.profile = "Work"})) << "a bad profile slug";
  std::optional<Json> granted = group_grant(-6, {.profile = "work"});
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["members"], Json::parse("[1]"));
  EXPECT_EQ((*granted)["chime"], "normal");

  Json all = list_groups();
  ASSERT_EQ(all.size(), 2u) << "disabled groups are listed too";
  EXPECT_EQ(list_groups({.profile = "work"}).size(), 1u);
  EXPECT_TRUE(list_groups({.profile = "none"}).empty());
}

TEST_F(AccessGroups, AnUnreadableAccessFileHasNoGroupsAndRefusesChanges) {
  const Result refused{false, "Access data cannot be read safely. Repair it before changing access."};
  put(R"({"groups": {"-5": {"profile": "default", "enabled": true, "members": [1], "node": "n"}}, "users": 3})");
  const std::string before = bytes();
  EXPECT_FALSE(group_grant(-5, {}));
  EXPECT_TRUE(list_groups().empty());
  EXPECT_EQ(add_group(-5, {.members = {1}, .node = "n"}), refused);
  EXPECT_EQ(add_group_member(-5, 2, {}), refused);
  EXPECT_EQ(remove_group_member(-5, 1, {}), refused);
  EXPECT_EQ(add_ignore_bot(-5, 2, {}), refused);
  EXPECT_EQ(set_group_chime(-5, "off", {}), refused);
  EXPECT_EQ(remove_group(-5, {}), refused);
  EXPECT_EQ(bytes(), before);
}

// --- Group messages -------------------------------------------------------------

class GroupMessages : public AccessGroups {
 protected:
  // Group -100 on "default" in node "web" for members 5 and 6, with bot 99
  // ignored; user 6 has an entry, user 5 has none.
  std::string base(const std::string& extra = "", const std::string& record_extra = "",
                   const std::string& profile = "default", const std::string& members = "[5, 6]",
                   const std::string& node = "web") {
    return R"({"users": {"6": {"label": "Six", "profiles": {}}},
               "profile_revocations": {"default": {"5": 2, "6": 4}}, )" + extra +
           R"("groups": {"-100": {"profile": ")" + profile + R"(", "members": )" + members +
           R"(, "ignore_bots": [99], "node": ")" + node + R"(")" +
           record_extra + "}}}";
  }
  static SenderIdentity from(long long sender, std::string type = "supergroup", std::optional<long long> chat = -100) {
    return {.chat_type = std::move(type), .chat_id = chat, .from_id = sender};
  }
  std::string label(const SenderIdentity& update, std::optional<std::string> roster = std::nullopt) {
    return group_deny_reason(update, {.roster_label = std::move(roster)});
  }
};

TEST_F(GroupMessages, MembersShareTheGroupsConversation) {
  store(base());
  std::optional<AuthContext> five = authorize_group(from(5), {.roster_ok = true});
  std::optional<AuthContext> six = authorize_group(from(6, "group"), {.roster_ok = true});
  ASSERT_TRUE(five && six);
  AuthContext expected{.user_id = std::string("g-100"),
                       .profile = "default",
                       .role = "member",
                       .principal = state::Principal{std::string("g-100"), "default", "telegram", false},
                       .group_chat_id = -100,
                       .group_node = "web",
                       .sender_id = 5,
                       .access_generation = 2};
  EXPECT_EQ(*five, expected);
  EXPECT_EQ(six->user_id, five->user_id);
  EXPECT_EQ(six->principal, five->principal);
  EXPECT_EQ(six->sender_id, 6);
  EXPECT_EQ(six->access_generation, 4);
  EXPECT_TRUE(context_authorized(*five)) << "the live re-check accepts the context it was made as";
}

TEST_F(GroupMessages, RefusalsAndTheirLabels) {
  struct Case {
    std::string name;
    std::string doc;
    SenderIdentity update;
    std::string label;
    bool roster_ok = true;
    std::string profile = "default";
  };
  const std::vector<Case> cases{
      {"private chat", base(), from(5, "private", 5), "not-owner"},
      {"channel", base(), from(5, "channel"), "not-owner"},
      {"no chat id", base(), from(5, "group", std::nullopt), "group-unknown"},
      {"unknown group", base(), from(5, "group", -101), "group-unknown"},
      {"disabled group", base("", R"(, "enabled": false)"), from(5), "group-unknown"},
      {"another profile's group", base("", "", "work"), from(5), "group-unknown"},
      {"bad profile slug", base(), from(5), "group-unknown", true, "Default"},
      {"ignored bot", base(), from(99), "sender-unknown"},
      {"sender 0", base(), from(0), "sender-unknown"},
      {"no sender", base(), {.chat_type = "group", .chat_id = -100}, "sender-unknown"},
      {"not a member", base(), from(7), "sender-unknown"},
      {"denied", base(R"("profile_denials": {"default": ["5"]}, )"), from(5), "sender-unknown"},
      {"paused", base(R"("profile_user_pauses": {"default": ["6"]}, )"), from(6), "sender-unknown"},
      {"disabled user", base().replace(base().find("\"label\": \"Six\""), 0, "\"enabled\": false, "), from(6),
       "sender-unknown"},
      {"empty member list", base("", "", "default", "[]"), from(5), "sender-unknown"},
      {"no node", base("", "", "default", "[5, 6]", ""), from(5), "not-owner"},
      {"roster failed", base(), from(5), "not-owner", false},
  };
  for (const Case& c : cases) {
    fs::remove(telegram_file());
    put(c.doc);
    ASSERT_FALSE(_load().contains("_invalid")) << c.name << ": " << c.doc;
    EXPECT_FALSE(authorize_group(c.update, {.profile = c.profile, .roster_ok = c.roster_ok})) << c.name;
    EXPECT_EQ(group_deny_reason(c.update, {.profile = c.profile}), c.label) << c.name;
  }
}

TEST_F(GroupMessages, RosterLabels) {
  store(base());
  EXPECT_EQ(label(from(5), "roster-mismatch n=-2"), "roster-mismatch n=-2");
  EXPECT_EQ(label(from(5), "roster-mismatch"), "roster-mismatch");
  EXPECT_EQ(label(from(5), "group-service"), "group-service");
  EXPECT_EQ(label(from(5), "Group-Service"), "roster-mismatch");
  EXPECT_EQ(label(from(5), "timeout"), "roster-mismatch");
  EXPECT_EQ(label(from(5), "ok"), "not-owner") << "ok is passed over";
  EXPECT_EQ(label(from(7), "ok"), "sender-unknown");
  EXPECT_EQ(label(from(5, "group", -101), "roster-mismatch n=1"), "group-unknown") << "the group comes first";
}

TEST_F(GroupMessages, AnUnreadableAccessFileServesNoGroup) {
  put(base() + "x");
  EXPECT_FALSE(authorize_group(from(5), {.roster_ok = true}));
  EXPECT_EQ(label(from(5)), "group-unknown");
}

}  // namespace
}  // namespace vardeko::access
