#include "vardeko/bot_access.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::bot_access {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class MemberList : public ::testing::Test, protected access::testing_access::AccessFixture {
 protected:
  void store(const std::string& doc) {
    Json data = Json::parse(doc);
    data["telegram_access_version"] = 2;
    access::_write(data);
  }
  static std::vector<std::string> column(const Json& result, const char* name) {
    std::vector<std::string> out;
    for (const auto& row : result["users"]) out.push_back(row[name].get<std::string>());
    return out;
  }
  static std::string code(const std::function<void()>& f) {
    try {
      f();
    } catch (const AccessError& e) {
      return e.code() + ": " + e.what();
    }
    return "<none>";
  }
};

TEST_F(MemberList, WithoutAnAccessFileOnlyTheOwnerIsListedOnTheDefaultBot) {
  Json listed = list_users("default", 42);
  EXPECT_EQ(listed.dump(),
            R"({"users":[{"user_id":"42","name":"Owner","username":null,"role":"owner","state":"allowed",)"
            R"("nodes":["*"],"implicit":true,"enabled":true,"all_nodes":false}],"members_enabled":true,)"
            R"("members_override":true,"nodes":[]})");
  EXPECT_TRUE(list_users("other", 42)["users"].empty());
  EXPECT_TRUE(list_users("default")["users"].empty());
}

TEST_F(MemberList, RowsStatesAndOrder) {
  store(R"({"users": {
      "20": {"label": "alice", "username": "al", "profiles": {"default": {"role": "member", "nodes": ["site"]}}},
      "3": {"label": "Bob", "profiles": {"default": {"role": "member", "all_nodes": true}}},
      "100": {"label": "alice", "profiles": {"default": {"role": "member"}}},
      "7": {"label": "", "profiles": {"default": {"role": "member"}}, "enabled": false},
      "8": {"label": "Pat", "profiles": {"default": {"role": "member"}}},
      "9": {"label": "Den", "profiles": {"default": {"role": "member"}}},
      "11": {"label": "Zed", "profiles": {"other": {"role": "owner"}}}},
    "profile_user_pauses": {"default": ["7", "8"]},
    "profile_denials": {"default": ["9"]}})");
  Json listed = list_users("default", 1);
  EXPECT_EQ(column(listed, "user_id"), (std::vector<std::string>{"1", "7", "20", "100", "3", "8"}));
  EXPECT_EQ(column(listed, "name"), (std::vector<std::string>{"Owner", "7", "alice", "alice", "Bob", "Pat"}));
  EXPECT_EQ(column(listed, "state"),
            (std::vector<std::string>{"allowed", "disabled", "allowed", "allowed", "allowed", "paused"}));
  const Json& alice = listed["users"][2];
  EXPECT_EQ(alice["username"], "al");
  EXPECT_EQ(alice["nodes"], Json::array({"site"}));
  EXPECT_EQ(alice["implicit"], false);
  const Json& bob = listed["users"][4];
  EXPECT_EQ(bob["all_nodes"], true);
  EXPECT_EQ(bob["nodes"], Json::array());
  EXPECT_EQ(listed["users"][1]["enabled"], false);
  EXPECT_EQ(listed["users"][5]["enabled"], false);
  EXPECT_EQ(listed["members_override"], true);
  EXPECT_EQ(column(list_users("other", 1), "user_id"), (std::vector<std::string>{"11"}));
}

TEST_F(MemberList, TheOwnersOwnGrantOrDenialDecidesTheirRow) {
  store(R"({"users": {"1": {"label": "Me", "profiles": {"default": {"role": "member"}}}}})");
  Json listed = list_users("default", 1);
  ASSERT_EQ(listed["users"].size(), 1u);
  EXPECT_EQ(listed["users"][0]["role"], "member");
  EXPECT_EQ(listed["users"][0]["implicit"], false);
  store(R"({"users": {"1": {"label": "Me", "profiles": {}}}, "profile_user_pauses": {"default": ["1"]}})");
  listed = list_users("default", 1);
  ASSERT_EQ(listed["users"].size(), 1u);
  EXPECT_EQ(listed["users"][0]["name"], "Me");
  EXPECT_EQ(listed["users"][0]["state"], "paused");
  store(R"({"users": {}, "profile_denials": {"default": ["1"]}})");
  EXPECT_TRUE(list_users("default", 1)["users"].empty());
}

TEST_F(MemberList, GrantableNodesByFoldedName) {
  fs::path home = make_home("desk");
  for (const char* name : {"beta", "Alpha", "alpha"}) fs::create_directories(home / name);
  env.set("VARDEKO_TARNIX_HOME", home.string());
  tool.reply("list-account", {.out = R"({"nodes": [{"id": "beta", "domains": [")" + (home / "beta").string() +
                                         R"("]}, {"id": "Alpha", "domains": [")" + (home / "Alpha").string() +
                                         R"("]}, {"id": "alpha", "domains": [")" + (home / "alpha").string() +
                                         R"("]}]})"});
  Json nodes = list_users("default")["nodes"];
  EXPECT_EQ(nodes.dump(), R"([{"id":"Alpha","label":"Alpha"},{"id":"alpha","label":"alpha"},)"
                          R"({"id":"beta","label":"beta"}])");
}

TEST_F(MemberList, RefusalsComeBeforeAnythingIsRead) {
  put("{not json");
  for (const char* bad : {"Default", "1bot", "abcdefghijabcdefghijabcdefghijabc", ""}) {
    EXPECT_EQ(code([&] { list_users(bad, 1); }), "invalid_profile: Select a valid bot profile.") << bad;
  }
  EXPECT_EQ(code([] { list_users("default", 1); }),
            "access_invalid: Access data cannot be read safely. Repair it before changing users.");
}

}  // namespace
}  // namespace vardeko::bot_access
