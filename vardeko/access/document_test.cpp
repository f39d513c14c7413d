#include "vardeko/access/document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;

class AccessDocument : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  Json parse(const std::string& text) { return Json::parse(text); }
  bool refused(const Json& doc, std::string_view channel = "telegram") {
    try {
      _validate_data(doc, channel);
      return false;
    } catch (const AccessDataError& e) {
      EXPECT_STREQ(e.what(), "Access data cannot be read safely.");
      return true;
    }
  }
};

// One valid document, each case breaking one rule of it.
const char* const kRefused[] = {
    // The top level and the users map.
    R"([])",
    R"("users")",
    R"(null)",
    R"({})",
    R"({"users": []})",
    R"({"users": null})",
    R"({"users": {}, "tarnix_home": null})",
    R"({"users": {}, "tarnix_home": 5})",
    // User ids on Telegram.
    R"({"users": {"042": {}}})",
    R"({"users": {"0": {}}})",
    R"({"users": {"-5": {}}})",
    R"({"users": {"+5": {}}})",
    R"({"users": {" 5": {}}})",
    R"({"users": {"5 ": {}}})",
    R"({"users": {"": {}}})",
    R"({"users": {"\uff14\uff12": {}}})",
    R"({"users": {"\u0664\u0662": {}}})",
    R"({"users": {"4\u0662": {}}})",
    R"({"users": {"1_000": {}}})",
    R"({"users": {"5": []}})",
    // User records.
    R"({"users": {"5": {"enabled": 1}}})",
    R"({"users": {"5": {"enabled": 0}}})",
    R"({"users": {"5": {"enabled": "true"}}})",
    R"({"users": {"5": {"label": 3}}})",
    R"({"users": {"5": {"label": null}}})",
    R"({"users": {"5": {"username": 3}}})",
    R"({"users": {"5": {"profiles": []}}})",
    R"({"users": {"5": {"profiles": null}}})",
    // Grants.
    R"({"users": {"5": {"profiles": {"Default": {"role": "owner"}}}}})",
    R"({"users": {"5": {"profiles": {"default": []}}}})",
    R"({"users": {"5": {"profiles": {"default": {}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "admin"}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": null}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "Owner"}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "all_nodes": 1}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "all_nodes": true, "nodes": ["a"]}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "nodes": [""]}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "nodes": "a"}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "nodes": [3]}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "nodes": null}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "threads": "default"}}}}})",
    R"({"users": {"5": {"profiles": {"default": {"role": "owner", "threads": [""]}}}}})",
    // Groups.
    R"({"users": {}, "groups": []})",
    R"({"users": {}, "groups": null})",
    R"({"users": {}, "groups": {"1001234": {"profile": "default", "node": ""}}})",
    R"({"users": {}, "groups": {"-01234": {"profile": "default", "node": ""}}})",
    R"({"users": {}, "groups": {"-0": {"profile": "default", "node": ""}}})",
    R"({"users": {}, "groups": {"- 5": {"profile": "default", "node": ""}}})",
    R"({"users": {}, "groups": {"-5": []}})",
    R"({"users": {}, "groups": {"-5": {"node": ""}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "Bad", "node": ""}}})",
    R"({"users": {}, "groups": {"-5": {"profile": 3, "node": ""}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default"}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": null}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "members": [true]}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "members": [0]}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "members": ["5"]}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "members": [-3]}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "members": [1.0]}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "members": 5}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "ignore_bots": [false]}}})",
    R"({"users": {}, "groups": {"-5": {"profile": "default", "node": "", "enabled": 1}}})",
    // Per-bot maps.
    R"({"users": {}, "profile_denials": []})",
    R"({"users": {}, "profile_denials": {"Default": []}})",
    R"({"users": {}, "profile_denials": {"default": "5"}})",
    R"({"users": {}, "profile_denials": {"default": [5]}})",
    R"({"users": {}, "profile_denials": {"default": ["05"]}})",
    R"({"users": {}, "profile_members": {"default": 1}})",
    R"({"users": {}, "profile_members": {"default": null}})",
    R"({"users": {}, "profile_members": {"bad_slug": true}})",
    R"({"users": {}, "profile_members": []})",
    R"({"users": {}, "profile_user_pauses": []})",
    R"({"users": {}, "profile_user_pauses": {"x y": []}})",
    R"({"users": {}, "profile_user_pauses": {"default": ["0"]}})",
    R"({"users": {}, "profile_user_pauses": {"default": "5"}})",
    // Version.
    R"({"users": {}, "telegram_access_version": 3})",
    R"({"users": {}, "telegram_access_version": 0})",
    R"({"users": {}, "telegram_access_version": "2"})",
    R"({"users": {}, "telegram_access_version": 2.0})",
    R"({"users": {}, "telegram_access_version": true})",
    R"({"users": {}, "telegram_access_version": null})",
    // Discovery receipts.
    R"({"users": {}, "discovery_receipts": []})",
    R"({"users": {}, "discovery_receipts": {"": {"session_id": "", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": []}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}, "extra": 1}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "result": {"profile": "default", "user_id": "5"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}, "all_nodes": false}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "t", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "Bad", "user_id": "5", "expires_at": 1, "result": {"profile": "Bad", "user_id": "5"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "05", "expires_at": 1, "result": {"profile": "default", "user_id": "05"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": 5, "expires_at": 1, "result": {"profile": "default", "user_id": 5}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": true, "result": {"profile": "default", "user_id": "5"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": "1", "result": {"profile": "default", "user_id": "5"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5", "x": 1}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "6"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default"}}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": ["default", "5"]}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}, "all_nodes": 1, "nodes": []}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}, "all_nodes": true, "nodes": ["a"]}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}, "all_nodes": false, "nodes": [1]}}})",
    R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default", "user_id": "5", "expires_at": 1, "result": {"profile": "default", "user_id": "5"}, "all_nodes": false, "nodes": "a"}}})",
    // Revocation generations.
    R"({"users": {}, "profile_revocations": []})",
    R"({"users": {}, "profile_revocations": {"default": []}})",
    R"({"users": {}, "profile_revocations": {"Default": {"5": 1}}})",
    R"({"users": {}, "profile_revocations": {"default": {"5": -1}}})",
    R"({"users": {}, "profile_revocations": {"default": {"5": 1.5}}})",
    R"({"users": {}, "profile_revocations": {"default": {"5": 1.0}}})",
    R"({"users": {}, "profile_revocations": {"default": {"5": true}}})",
    R"({"users": {}, "profile_revocations": {"default": {"5": "1"}}})",
    R"({"users": {}, "profile_revocations": {"default": {"05": 1}}})",
};

TEST_F(AccessDocument, EveryBrokenRuleRefusesTheWholeDocument) {
  for (const char* text : kRefused) {
    Json doc = parse(text);
    Json before = doc;
    EXPECT_TRUE(refused(doc)) << text;
    EXPECT_EQ(doc, before) << "the input is left alone";
  }
}

TEST_F(AccessDocument, ChannelRulesForVersionReceiptsAndGroupsHoldEverywhere) {
  const char* const everywhere[] = {
      R"({"users": {}, "telegram_access_version": 3})",
      R"({"users": {}, "telegram_access_version": 2.0})",
      R"({"users": {}, "telegram_access_version": true})",
      R"({"users": {}, "groups": {"-0": {"profile": "default", "node": ""}}})",
      R"({"users": {"": {}}})",
      R"({"users": {"a": {"enabled": 1}}})",
  };
  for (const char* text : everywhere) EXPECT_TRUE(refused(parse(text), "imessage")) << text;
}

TEST_F(AccessDocument, NumbersBeyondFiniteReadingsAreRefusedAsExpiry) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Json doc = parse(R"({"users": {}, "discovery_receipts": {"s": {"session_id": "s", "profile": "default",
        "user_id": "5", "expires_at": 0, "result": {"profile": "default", "user_id": "5"}}}})");
    doc["discovery_receipts"]["s"]["expires_at"] = bad;
    EXPECT_TRUE(refused(doc)) << bad;
  }
}

TEST_F(AccessDocument, UserIdRuleIsAsciiDecimalOnTelegramAndAnyTextElsewhere) {
  struct Case {
    Json value;
    bool telegram;
    bool other;
  };
  const Case cases[] = {
      {"42", true, true},
      {"1", true, true},
      {"12345678901234567890123", true, true},
      {"042", false, true},
      {"0", false, true},
      {"-5", false, true},
      {"+5", false, true},
      {" 5", false, true},
      {"5 ", false, true},
      {"alice", false, true},
      {"\xEF\xBC\x94\xEF\xBC\x92", false, true},  // full-width 4 2
      {"\xD9\xA4\xD9\xA2", false, true},          // Arabic-Indic 4 2
      {"\xE0\xA5\xAA\xE0\xA5\xA8", false, true},  // Devanagari 4 2
      {"", false, false},
      {42, false, false},
      {true, false, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_valid_id_string(c.value, "telegram"), c.telegram) << c.value.dump();
    EXPECT_EQ(_valid_id_string(c.value, "imessage"), c.other) << c.value.dump();
  }
}

TEST_F(AccessDocument, OtherChannelsTakeAnyNonEmptyUserId) {
  Json doc = parse(R"({"users": {"alice": {}, "042": {}}, "profile_denials": {"default": ["bob"]}})");
  Json out = _validate_data(doc, "imessage");
  EXPECT_TRUE(out["users"].contains("alice"));
  EXPECT_TRUE(out["users"].contains("042"));
  EXPECT_TRUE(refused(doc, "telegram"));
}

TEST_F(AccessDocument, UsersAreNormalisedAndUnknownKeysKept) {
  Json doc = parse(R"({"users": {"5": {"username": null, "note": [1]},
                                  "6": {"label": "Ann", "enabled": false, "profiles": {}}},
                       "extra": {"any": true}, "_invalid": true})");
  Json out = _validate_data(doc, "telegram");
  EXPECT_EQ(out["users"]["5"],
            parse(R"({"username": null, "note": [1], "label": "", "enabled": true, "profiles": {}})"));
  EXPECT_EQ(out["users"]["6"], doc["users"]["6"]);
  EXPECT_EQ(out["extra"], doc["extra"]);
  EXPECT_EQ(out["_invalid"], true) << "validation carries keys it does not name";
}

TEST_F(AccessDocument, GrantsAreCheckedButFilledInWithNothing) {
  Json doc = parse(R"({"users": {"5": {"profiles": {
      "default": {"role": "owner", "all_nodes": true, "nodes": []},
      "second": {"role": "member", "all_nodes": true},
      "third": {"role": "member", "nodes": ["*", "share:abc"], "threads": ["*"], "rename": "yes", "x": 1}}}},
      "profile_members": {"second": true, "third": true}})");
  Json out = _validate_data(doc, "telegram");
  EXPECT_EQ(out["users"]["5"]["profiles"], doc["users"]["5"]["profiles"]);
}

TEST_F(AccessDocument, ResultShapeOnTelegramAndElsewhere) {
  Json doc = parse(R"({"users": {}, "tarnix_home": ""})");
  Json telegram = _validate_data(doc, "telegram");
  Json expected = parse(R"({"users": {}, "tarnix_home": null, "groups": {}, "profile_denials": {},
      "profile_members": {}, "discovery_receipts": {}, "profile_revocations": {},
      "profile_user_pauses": {}, "telegram_access_version": 2})");
  EXPECT_EQ(telegram, expected);
  Json other = _validate_data(doc, "imessage");
  expected.erase("profile_user_pauses");
  expected.erase("telegram_access_version");
  EXPECT_EQ(other, expected);
}

TEST_F(AccessDocument, GroupsComeBackCleaned) {
  Json doc = parse(R"({"users": {}, "groups": {"-1001234": {"profile": "default", "node": "",
      "members": [3, 3, 5], "chime": "loud", "label": 7, "color": "red"},
      "-7": {"profile": "default", "node": "site", "chime": "quiet", "label": "Team", "enabled": false,
             "ignore_bots": [9]}}})");
  Json out = _validate_data(doc, "telegram");
  EXPECT_EQ(out["groups"]["-1001234"], parse(R"({"profile": "default", "enabled": true, "label": "",
      "members": [3, 5], "ignore_bots": [], "node": "", "chime": "normal"})"));
  EXPECT_EQ(out["groups"]["-7"], parse(R"({"profile": "default", "enabled": false, "label": "Team",
      "members": [], "ignore_bots": [9], "node": "site", "chime": "quiet"})"));
}

TEST_F(AccessDocument, ReceiptsPassWithAnyFiniteExpiryAndEmptyNodeNames) {
  Json doc = parse(R"({"users": {}, "discovery_receipts": {
      "s1": {"session_id": "s1", "profile": "default", "user_id": "5", "expires_at": 0,
             "result": {"user_id": "5", "profile": "default"}},
      "s2": {"session_id": "s2", "profile": "default", "user_id": "5", "expires_at": -3.5,
             "result": {"profile": "default", "user_id": "5"}, "all_nodes": false, "nodes": [""]},
      "s3": {"session_id": "s3", "profile": "default", "user_id": "5", "expires_at": 1e12,
             "result": {"profile": "default", "user_id": "5"}, "all_nodes": true, "nodes": []}},
      "profile_revocations": {"default": {"5": 0, "6": 7}}})");
  Json out = _validate_data(doc, "telegram");
  EXPECT_EQ(out["discovery_receipts"], doc["discovery_receipts"]);
  EXPECT_EQ(out["profile_revocations"], doc["profile_revocations"]);
}

TEST_F(AccessDocument, VersionOneMembersOfSwitchedOffBotsBecomePausedOnTelegram) {
  Json doc = parse(R"({"users": {
      "5": {"profiles": {"default": {"role": "member"}, "open": {"role": "member"}, "own": {"role": "owner"}}},
      "6": {"profiles": {"default": {"role": "member"}}},
      "7": {"profiles": {"closed": {"role": "member"}}}},
      "profile_members": {"open": true, "closed": false},
      "profile_user_pauses": {"default": ["6"]}})");
  Json out = _validate_data(doc, "telegram");
  EXPECT_EQ(out["telegram_access_version"], 2);
  EXPECT_EQ(out["profile_user_pauses"], parse(R"({"default": ["6", "5"], "closed": ["7"]})"));
  EXPECT_EQ(doc["profile_user_pauses"], parse(R"({"default": ["6"]})")) << "input untouched";

  // Another channel neither converts nor pauses.
  Json other = _validate_data(doc, "imessage");
  EXPECT_EQ(other["profile_user_pauses"], doc["profile_user_pauses"]);
  EXPECT_FALSE(other.contains("telegram_access_version"));

  // Version 2 is converted already: nothing is added.
  doc["telegram_access_version"] = 2;
  EXPECT_EQ(_validate_data(doc, "telegram")["profile_user_pauses"], parse(R"({"default": ["6"]})"));
}

TEST_F(AccessDocument, TheInstallationSwitchDecidesForBotsWithoutTheirOwn) {
  Json doc = parse(R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}}})");
  EXPECT_EQ(_validate_data(doc, "telegram")["profile_user_pauses"], parse(R"({"default": ["5"]})"));
  testing_support::write_file(state / "multi-user", "on\n");
  EXPECT_EQ(_validate_data(doc, "telegram")["profile_user_pauses"], Json::object());
}

TEST_F(AccessDocument, DefaultDocumentPerChannel) {
  EXPECT_EQ(_default_data(), parse(R"({"users": {}, "tarnix_home": null, "groups": {},
      "profile_denials": {}, "profile_members": {}, "telegram_access_version": 2,
      "profile_user_pauses": {}})"));
  EXPECT_EQ(_default_data("imessage"), parse(R"({"users": {}, "tarnix_home": null, "groups": {},
      "profile_denials": {}, "profile_members": {}})"));
  std::filesystem::path home = make_home("desk");
  env.set("VARDEKO_TARNIX_HOME", home.string());
  EXPECT_EQ(_default_data()["tarnix_home"], home.string());
}

TEST_F(AccessDocument, UniqueObjectRefusesARepeatedKey) {
  platform::json::Members ok;
  ok.emplace_back("a", 1);
  ok.emplace_back("b", 2);
  EXPECT_EQ(_unique_object(std::move(ok)), parse(R"({"a": 1, "b": 2})"));
  platform::json::Members twice;
  twice.emplace_back("a", 1);
  twice.emplace_back("b", 2);
  twice.emplace_back("a", 1);
  EXPECT_THROW(_unique_object(std::move(twice)), AccessDataError);
}

}  // namespace
}  // namespace vardeko::access
