#include "vardeko/access/cleaning.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/access/document.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Json parse(const std::string& text) { return Json::parse(text); }

class AccessCleaning : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  fs::path first = make_home("first");
  fs::path second = make_home("second");
  void use_home(const fs::path& home) { env.set("VARDEKO_TARNIX_HOME", home.string()); }

  Json document(const std::string& home) {
    Json doc = parse(R"({"users": {
        "5": {"label": "Ann", "profiles": {
            "default": {"role": "member", "nodes": ["site", "share:abc", "*", "site"], "threads": ["t1"]},
            "wide": {"role": "member", "all_nodes": true},
            "bare": {"role": "owner"}}},
        "6": {"enabled": false}},
        "groups": {"-100": {"profile": "default", "node": "site", "members": [3], "label": "Team",
                            "chime": "quiet"}},
        "profile_denials": {"default": ["9"]}, "profile_members": {"default": true},
        "profile_user_pauses": {"default": ["8"]}, "profile_revocations": {"default": {"9": 2}},
        "telegram_access_version": 2})");
    if (!home.empty()) doc["tarnix_home"] = home;
    return doc;
  }
};

TEST_F(AccessCleaning, TheSameHomeKeepsEveryGrantAndGroup) {
  use_home(first);
  Json out = _validate_data(document(first.string()), "telegram");
  EXPECT_EQ(out["users"]["5"]["profiles"], document("")["users"]["5"]["profiles"]);
  EXPECT_EQ(out["groups"]["-100"]["node"], "site");
  EXPECT_EQ(out["groups"]["-100"]["enabled"], true);
  EXPECT_EQ(out["tarnix_home"], first.string());
}

TEST_F(AccessCleaning, AnotherHomeWithdrawsNamedNodesAndUnseatsGroups) {
  use_home(second);
  Json out = _validate_data(document(first.string()), "telegram");
  EXPECT_EQ(out["tarnix_home"], second.string());
  EXPECT_EQ(out["users"]["5"]["profiles"], parse(R"({
      "default": {"role": "member", "nodes": ["share:abc", "*"], "threads": ["t1"]},
      "wide": {"role": "member", "all_nodes": false, "nodes": []},
      "bare": {"role": "owner", "nodes": []}})"));
  EXPECT_EQ(out["users"]["5"]["label"], "Ann");
  EXPECT_EQ(out["users"]["6"]["profiles"], Json::object());
  EXPECT_EQ(out["groups"]["-100"], parse(R"({"profile": "default", "enabled": false, "label": "Team",
      "members": [3], "ignore_bots": [], "node": "", "chime": "quiet"})"));
  // Denials, pauses, generations and member switches do not depend on the home.
  EXPECT_EQ(out["profile_denials"], parse(R"({"default": ["9"]})"));
  EXPECT_EQ(out["profile_members"], parse(R"({"default": true})"));
  EXPECT_EQ(out["profile_user_pauses"], parse(R"({"default": ["8"]})"));
  EXPECT_EQ(out["profile_revocations"], parse(R"({"default": {"9": 2}})"));
}

TEST_F(AccessCleaning, ComparisonIsExactTextSoATrailingSlashIsAnotherHome) {
  use_home(first);
  Json out = _validate_data(document(first.string() + "/"), "telegram");
  EXPECT_EQ(out["groups"]["-100"]["node"], "");
  EXPECT_EQ(out["users"]["5"]["profiles"]["wide"]["all_nodes"], false);
}

TEST_F(AccessCleaning, AnUnknownHomeOnEitherSideWithdrawsNothing) {
  use_home(first);
  Json adopted = _validate_data(document(""), "telegram");
  EXPECT_EQ(adopted["tarnix_home"], first.string()) << "a document without a home adopts the current one";
  EXPECT_EQ(adopted["groups"]["-100"]["node"], "site");

  Json empty_home = document("");
  empty_home["tarnix_home"] = "";
  EXPECT_EQ(_validate_data(empty_home, "telegram")["tarnix_home"], first.string());

  env.unset("VARDEKO_TARNIX_HOME");
  Json kept = _validate_data(document(second.string()), "telegram");
  EXPECT_EQ(kept["tarnix_home"], second.string()) << "a recorded home is never cleared by a load";
  EXPECT_EQ(kept["users"]["5"]["profiles"]["default"]["nodes"], parse(R"(["site", "share:abc", "*", "site"])"));
  EXPECT_EQ(_validate_data(document(""), "telegram")["tarnix_home"], nullptr);
}

TEST_F(AccessCleaning, MovingAwayAndBackBeforeAWriteRestoresEverything) {
  use_home(first);
  _write(document(first.string()));
  use_home(second);
  EXPECT_EQ(_load()["groups"]["-100"]["node"], "") << "withdrawn while the other home is current";
  use_home(first);
  Json back = _load();
  EXPECT_EQ(back["groups"]["-100"]["node"], "site");
  EXPECT_EQ(back["users"]["5"]["profiles"]["default"]["nodes"][0], "site");

  // Once the cleaned document is written under the other home, the return
  // is a home change of its own.
  use_home(second);
  _write(_load());
  use_home(first);
  Json after = _load();
  EXPECT_EQ(after["groups"]["-100"]["node"], "");
  EXPECT_EQ(after["users"]["5"]["profiles"]["default"]["nodes"], parse(R"(["share:abc", "*"])"));
  EXPECT_EQ(after["tarnix_home"], first.string());
}

TEST_F(AccessCleaning, CleanGroupsOnItsOwn) {
  Json raw = parse(R"({"-0": {"profile": "a"}, "-007": {"profile": "a"}, "12": {"profile": "a"},
      "-5": [1], "-6": {"members": [3, true, -1, 5, 3, 0, "7", 2.0], "enabled": "no", "node": 4,
                         "profile": null, "chime": "off", "other": 1},
      "-12": {}})");
  Json out = _clean_groups(raw);
  EXPECT_EQ(out, parse(R"({
      "-6": {"profile": "", "enabled": true, "label": "", "members": [3, 5], "ignore_bots": [],
             "node": "", "chime": "off"},
      "-12": {"profile": "", "enabled": true, "label": "", "members": [], "ignore_bots": [],
              "node": "", "chime": "normal"}})"));
  EXPECT_EQ(_clean_groups(parse("[1, 2]")), Json::object());
  EXPECT_EQ(_clean_groups(parse("null")), Json::object());
}

TEST_F(AccessCleaning, GroupKeysMustBeCanonicalNegativeDecimals) {
  const std::pair<const char*, bool> cases[] = {
      {"-1", true},   {"-1001234", true}, {"-0", false},  {"-007", false}, {"12", false},
      {"-", false},   {"- 5", false},     {"-5 ", false}, {"+5", false},   {"-1_000", false},
      {"--5", false}, {"-\xD9\xA5", false}, {"", false},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(_group_key(key), ok) << key;
}

TEST_F(AccessCleaning, SurvivingNodeNames) {
  EXPECT_TRUE(_survives_a_home_change("*"));
  EXPECT_TRUE(_survives_a_home_change("share:"));
  EXPECT_TRUE(_survives_a_home_change("share:abc"));
  EXPECT_FALSE(_survives_a_home_change("site"));
  EXPECT_FALSE(_survives_a_home_change("**"));
  EXPECT_FALSE(_survives_a_home_change("Share:abc"));
  EXPECT_FALSE(_survives_a_home_change(" share:abc"));
}

TEST_F(AccessCleaning, HelpersLeaveTheirInputsAlone) {
  Json users = document("")["users"];
  Json users_before = users;
  Json stripped = _without_named_node_grants(users);
  EXPECT_EQ(users, users_before);
  EXPECT_NE(stripped, users);
  Json groups = _clean_groups(document("")["groups"]);
  Json groups_before = groups;
  Json locked = _lock_groups(groups);
  EXPECT_EQ(groups, groups_before);
  EXPECT_EQ(locked["-100"]["enabled"], false);
  // A grant that is not a map is carried over unchanged.
  Json odd = parse(R"({"5": {"profiles": {"default": "x"}}, "6": {"label": "no profiles"}})");
  EXPECT_EQ(_without_named_node_grants(odd),
            parse(R"({"5": {"profiles": {"default": "x"}}, "6": {"label": "no profiles", "profiles": {}}})"));
}

TEST_F(AccessCleaning, ForThisTarnixReturnsTheFiveKeys) {
  use_home(first);
  Json denials = parse(R"({"default": ["1"]})");
  Json out = _for_this_tarnix(parse("{}"), std::string(second.string()), {.profile_denials = &denials});
  EXPECT_EQ(out, parse(R"({"users": {}, "tarnix_home": ")" + first.string() +
                       R"(", "groups": {}, "profile_denials": {"default": ["1"]}, "profile_members": {}})"));
}

}  // namespace
}  // namespace vardeko::access
