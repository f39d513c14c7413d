#include "vardeko/bot_settings/mutate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vardeko/bot_settings/resolution_test_support.hpp"

namespace vardeko::bot_settings {
namespace {

using namespace resolution_testing;
using testing_support::error_of;

const Actor kAdmin{.kind = "local-admin"};
Actor member(const std::string& id) { return Actor{.kind = "telegram-member", .user_id = id}; }
Actor owner_actor(const std::string& id) { return Actor{.kind = "telegram-owner", .user_id = id}; }

Json set(const std::string& scope, const std::string& key, const Json& value) {
  return Json{{"scope", scope}, {"op", "set"}, {"key", key}, {"value", value}};
}
Json unset(const std::string& scope, const std::string& key) {
  return Json{{"scope", scope}, {"op", "unset"}, {"key", key}};
}

class Mutation : public ::testing::Test, protected SettingsWorld {
 protected:
  Mutation() {
    bot();
    observe();
  }
  Json apply(const Actor& actor, const Json& changes, std::optional<std::string_view> id = std::nullopt) {
    return _mutate("default", actor, changes, id);
  }
};

TEST_F(Mutation, WhoMayWriteWhichScope) {
  access(R"({"users": {"7": {"profiles": {"default": {"role": "owner"}}},
                      "8": {"profiles": {"default": {"role": "member"}}}}})");
  struct Case {
    Actor actor;
    Json change;
    std::string outcome;  // "ok" or the refusal's code and message
  };
  const std::vector<Case> cases{
      {kAdmin, set("default", "stream", "full"), "ok"},
      {kAdmin, set("required", "stream", "full"), "ok"},
      {kAdmin, set("bot", "voice.keep", true), "ok"},
      {kAdmin, set("personal", "stream", "full"), "forbidden: You cannot change that setting."},
      {member("8"), set("personal", "stream", "full"), "ok"},
      {member("8"), set("default", "stream", "full"), "forbidden: You cannot change that setting."},
      {member("8"), set("bot", "voice.keep", true), "forbidden: You cannot change that setting."},
      {member("8"), unset("required", "stream"), "forbidden: You cannot change that setting."},
      {owner_actor("7"), set("default", "stream", "full"), "ok"},
      {owner_actor("7"), set("personal", "stream", "full"), "ok"},
      {owner_actor("8"), set("default", "stream", "full"), "forbidden: You cannot change that setting."},
      {owner_actor("9"), set("personal", "stream", "full"), "forbidden: You cannot change that setting."},
      {kAdmin, set("users", "stream", "full"), "invalid_request: That change is not valid."},
      {kAdmin, Json{{"scope", "default"}, {"op", "toggle"}, {"key", "stream"}},
       "invalid_request: That change is not valid."},
      {kAdmin, Json::array({"default"}), "invalid_request: That change is not valid."},
      {kAdmin, Json{{"scope", "default"}, {"op", "set"}, {"key", 5}, {"value", "x"}},
       "invalid_setting: That setting is not part of this bot."},
      {kAdmin, set("default", "voice.keep", true), "invalid_setting: That setting is a bot control."},
      {kAdmin, set("bot", "stream", "full"), "invalid_setting: That setting is not a bot control."},
      {kAdmin, set("default", "Stream", "full"), "invalid_setting: That setting is not part of this bot."},
      {kAdmin, set("default", "stream", "loud"), "invalid_value: Choose summary, concise, chatty, or full."},
  };
  for (const auto& c : cases) {
    std::string before = has_settings() ? bytes() : "";
    std::string outcome = "ok";
    try {
      apply(c.actor, Json::array({c.change}));
    } catch (const SettingsError& e) {
      outcome = e.code() + ": " + e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.actor.kind << " " << c.change.dump();
    if (outcome != "ok") {
      EXPECT_EQ(has_settings() ? bytes() : "", before) << "a refusal writes nothing";
    }
  }
  Json saved = stored();
  EXPECT_EQ(saved["defaults"]["stream"], "full");
  EXPECT_EQ(saved["required"]["stream"], "full");
  EXPECT_EQ(saved["bot"]["voice.keep"], true);
  EXPECT_EQ(saved["users"]["8"]["stream"], "full");
  EXPECT_EQ(saved["users"]["7"]["stream"], "full");
}

TEST_F(Mutation, TheOwnerIsCheckedAgainstTheRegistryAtTheMomentOfTheChange) {
  owner(50);
  access(R"({"users": {"7": {"profiles": {"default": {"role": "owner"}}, "enabled": false},
                      "8": {"profiles": {"default": {"role": "owner"}}},
                      "9": {"profiles": {"other": {"role": "owner"}}},
                      "50": {"profiles": {}}},
             "profile_user_pauses": {"default": ["8"]}})");
  for (const char* refused : {"7", "8", "9"}) {
    EXPECT_EQ(code_of([&] { apply(owner_actor(refused), Json::array({set("default", "stream", "full")})); }),
              "forbidden")
        << refused;
  }
  EXPECT_EQ(code_of([&] { apply(Actor{.kind = "telegram-owner"}, Json::array()); }), "forbidden")
      << "an owner without a user id";
  // The installation owner owns the default bot while no grant map names it.
  EXPECT_EQ(code_of([&] { apply(owner_actor("50"), Json::array({set("default", "stream", "full")})); }), "<none>");
  access(R"({"users": {"50": {"profiles": {"default": {"role": "member"}}}}})");
  EXPECT_EQ(code_of([&] { apply(owner_actor("50"), Json::array({set("default", "stream", "chatty")})); }),
            "forbidden")
      << "a grant of another role decides alone";
  EXPECT_EQ(stored()["defaults"]["stream"], "full");

  // An unreadable registry refuses owners but not the local administrator;
  // a change still cannot start, since the bot's people cannot be read.
  testing_support::write_file(state / "access.json", "{not json");
  EXPECT_EQ(_current_grant_role("default", "50"), std::nullopt);
  EXPECT_EQ(code_of([&] { _require_current_owner("default", owner_actor("50")); }), "forbidden");
  EXPECT_EQ(code_of([&] { _require_current_owner("default", kAdmin); }), "<none>");
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({set("default", "stream", "chatty")})); }),
            "Bot users cannot be read.");
}

TEST_F(Mutation, OwnerRolesAndAdminKeys) {
  access(R"({"users": {"7": {"profiles": {"default": {"role": "owner"}, "b": {"role": "member"}}}},
             "profile_denials": {"c": ["7"]}})");
  EXPECT_EQ(_current_grant_role("default", "7"), "owner");
  EXPECT_EQ(_current_grant_role("b", "7"), std::nullopt);
  EXPECT_EQ(_current_grant_role("c", "7"), std::nullopt);
  EXPECT_EQ(_current_grant_role("default", std::nullopt), std::nullopt);
  EXPECT_EQ(_current_grant_role("default", ""), std::nullopt);
  EXPECT_EQ(error_of([] { _current_grant_role("default", "07"); }), "Telegram user id must be a positive integer");
  // Members and the local administrator pass without the registry being read.
  testing_support::write_file(state / "access.json", "{not json");
  EXPECT_NO_THROW(_require_current_owner("default", member("1")));
  EXPECT_NO_THROW(_require_current_owner("default", kAdmin));

  EXPECT_EQ(_canonical_admin_key("STREAM"), "stream");
  EXPECT_EQ(_canonical_admin_key("Lock.Relock-New"), "lock.relock-new");
  for (const Json& token : {Json("agent-monitor"), Json(5), Json(nullptr), Json(" stream")}) {
    EXPECT_EQ(error_of([&] { _canonical_admin_key(token); }), "That setting is not part of this bot.") << token;
  }
}

TEST_F(Mutation, PersonalChoicesAgainstRequiredValues) {
  apply(kAdmin, Json::array({set("required", "claude.effort", "high"), set("required", "done", true)}));
  EXPECT_EQ(error_of([&] { apply(member("5"), Json::array({set("personal", "claude.effort", "low")})); }),
            "The owner requires `high`.");
  EXPECT_EQ(error_of([&] { apply(member("5"), Json::array({set("personal", "done", "off")})); }),
            "The owner requires `on`.");
  EXPECT_EQ(code_of([&] { apply(member("5"), Json::array({set("personal", "done", "off")})); }), "forbidden");
  EXPECT_FALSE(stored()["users"].contains("5")) << "refused choices leave no trace";
  // A value equal to the required one is accepted and stored.
  apply(member("5"), Json::array({set("personal", "claude.effort", "HIGH")}));
  EXPECT_EQ(stored()["users"]["5"]["claude.effort"], "high");
}

TEST_F(Mutation, UnsetsAreCheckedAgainstTheStoredRecord) {
  apply(kAdmin, Json::array({set("required", "stream", "full")}));
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({unset("default", "stream")})); }),
            "`stream` is required as `full`. Use `/admin unrequire stream`.");
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({unset("default", "harness")})); }), "`harness` was not set.");
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({unset("bot", "voice.keep")})); }), "`voice.keep` was not set.");
  // The unset test sees the record as loaded, not as changed by the request.
  EXPECT_EQ(error_of([&] {
              apply(kAdmin, Json::array({set("default", "harness", "codex"), unset("default", "harness")}));
            }),
            "`harness` was not set.");
  EXPECT_FALSE(stored()["defaults"].contains("harness"));

  // Unsets may name the key in any letter case; the request keeps the catalog key.
  Json result = apply(kAdmin, Json::array({unset("required", "STREAM")}), "op-1");
  EXPECT_EQ(result["keys"], Json::array({"stream"}));
  EXPECT_FALSE(stored()["required"].contains("stream"));
  EXPECT_EQ(stored()["receipts"][0]["request"][0]["key"], "stream");

  // A personal unset of a choice never made is applied.
  std::string revision = stored()["revision"];
  apply(member("5"), Json::array({unset("personal", "stream")}));
  EXPECT_NE(stored()["revision"], revision);

  struct Case {
    Json change;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {Json{{"scope", "default"}, {"op", "unset"}, {"key", 3}}, "That setting is not part of this bot."},
           {unset("default", "nothing"), "That setting is not part of this bot."},
           {unset("bot", "stream"), "That setting is not a bot control."},
           {unset("personal", "voice.keep"), "That setting is a bot control."},
       }) {
    EXPECT_EQ(error_of([&] { _screen_change(c.change, owner_actor("1")); }), c.message) << c.change;
  }
  EXPECT_EQ(_screen_change(set("default", "Stream", 1), kAdmin), set("default", "Stream", 1)) << "sets pass";
  EXPECT_EQ(_screen_change(Json("odd"), kAdmin), Json("odd"));
}

TEST_F(Mutation, TheFirstChangeActivatesTheBot) {
  EXPECT_FALSE(has_settings());
  Json result = apply(kAdmin, Json::array());
  ASSERT_TRUE(has_settings()) << "an empty change list is applied";
  EXPECT_EQ(result["keys"], Json::array());
  EXPECT_NE(result["before"], result["revision"]) << "before is the unsaved first record's revision";
  EXPECT_EQ(stored()["revision"], result["revision"]);
  EXPECT_EQ(stored()["migration"]["activated"], true);

  Json again = apply(kAdmin, Json::array());
  EXPECT_EQ(again["before"], result["revision"]);
  EXPECT_NE(again["revision"], result["revision"]);
  std::vector<std::string> order;
  for (const auto& [key, value] : again.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "keys", "revision"}));
}

TEST_F(Mutation, ARecordOfAnotherBotIsNeverChanged) {
  put_settings(record(999));
  std::string before = bytes();
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({set("default", "stream", "full")})); }),
            "This profile is no longer the same bot.");
  EXPECT_EQ(bytes(), before);
  profiles::upsert_profile("nobot", {});
  EXPECT_EQ(code_of([&] { _mutate("nobot", kAdmin, Json::array()); }), "not_ready");
  EXPECT_EQ(error_of([&] { _mutate("Bad", kAdmin, Json::array()); }), "Select a valid bot profile.");
  EXPECT_EQ(code_of([&] { _mutate("Bad", kAdmin, Json::array()); }), "invalid_request");
}

TEST_F(Mutation, WritesWaitForTheRecordedConfiguration) {
  fs::remove(state / "installation-observation.json");
  EXPECT_EQ(code_of([&] { apply(kAdmin, Json::array()); }), "not_ready");
  EXPECT_FALSE(has_settings());
}

TEST_F(Mutation, ARepeatedOperationIdReturnsTheFirstResult) {
  Json first = apply(kAdmin, Json::array({set("default", "stream", "full")}), "op-1");
  apply(kAdmin, Json::array({set("default", "harness", "codex")}));
  std::string before = bytes();
  Json repeat = apply(kAdmin, Json::array({set("default", "stream", "full")}), "op-1");
  EXPECT_EQ(repeat, first);
  EXPECT_EQ(bytes(), before) << "a repeat writes nothing";

  // The same request with its fields in another order is the same request.
  Json reordered = {{"value", "full"}, {"key", "stream"}, {"op", "set"}, {"scope", "default"}};
  EXPECT_EQ(apply(kAdmin, Json::array({reordered}), "op-1"), first);

  Json noted = set("default", "stream", "full");
  noted["note"] = 1;
  for (const Json& other : {Json::array({set("default", "stream", "chatty")}),
                            Json::array({set("default", "stream", "full"), set("default", "harness", "orv")}),
                            Json::array({set("default", "harness", "orv"), set("default", "stream", "full")}),
                            Json::array({noted})}) {
    EXPECT_EQ(error_of([&] { apply(kAdmin, other, "op-1"); }), "That operation id was already used.") << other;
    EXPECT_EQ(bytes(), before);
  }
  // The write gate and the profile still come first.
  fs::remove(state / "installation-observation.json");
  EXPECT_EQ(code_of([&] { apply(kAdmin, Json::array({set("default", "stream", "full")}), "op-1"); }), "not_ready");
  observe();

  // A refused request leaves no receipt: the id is judged afresh.
  EXPECT_EQ(code_of([&] { apply(kAdmin, Json::array({set("default", "stream", "loud")}), "op-2"); }),
            "invalid_value");
  Json fresh = apply(kAdmin, Json::array({set("default", "stream", "chatty")}), "op-2");
  EXPECT_EQ(stored()["defaults"]["stream"], "chatty");
  Json receipt = stored()["receipts"].back();
  EXPECT_EQ(receipt["key"], "op-2");
  EXPECT_EQ(receipt["actor"], "local-admin");
  EXPECT_EQ(receipt["result"], fresh);
  EXPECT_LE(std::abs(receipt["at"].get<long long>() - now()), 5);
  // An empty id counts as none.
  apply(kAdmin, Json::array({set("default", "stream", "full")}), "");
  EXPECT_EQ(stored()["receipts"].size(), 2u);
}

TEST_F(Mutation, ReceiptsLiveOneDay) {
  Json change = Json::array({set("default", "stream", "full")});
  Json stored_result = {{"before", "b0"}, {"keys", {"stream"}}, {"revision", "r-old"}};
  auto receipt = [&](const std::string& key, long long age) {
    return Json{{"key", key}, {"at", now() - age}, {"request", change}, {"result", stored_result},
                {"actor", "local-admin"}};
  };
  put_settings(record(111, {{"receipts", Json::array({receipt("young", 86400 - 30), receipt("old", 86400 + 30)})}}));
  EXPECT_EQ(apply(kAdmin, change, "young"), stored_result) << "a receipt younger than a day answers";
  Json anew = apply(kAdmin, change, "old");
  EXPECT_NE(anew, stored_result) << "an expired receipt does not";
  Json receipts = stored()["receipts"];
  std::vector<std::string> keys;
  for (const auto& r : receipts) keys.push_back(r["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"young", "old"})) << "the expired receipt was dropped by the write";
  EXPECT_EQ(receipts[1]["result"], anew);

  Json aged = record(111, {{"receipts", Json::array({receipt("a", 86400), receipt("b", 86390),
                                                     Json{{"key", "c"}, {"request", change}},
                                                     Json{{"key", "d"}, {"at", 1e300}}, Json{{"key", "e"}, {"at", -1e300}},
                                                     Json{{"key", "f"}, {"at", "yesterday"}}})}});
  _prune_receipts(aged);
  ASSERT_EQ(aged["receipts"].size(), 1u) << "a receipt of exactly one day, or without a usable time, is dropped";
  EXPECT_EQ(aged["receipts"][0]["key"], "b");
  Json missing = Json::object();
  _prune_receipts(missing);
  EXPECT_EQ(missing["receipts"], Json::array());
}

TEST_F(Mutation, TwoHundredLiveReceiptsStopKeyedChanges) {
  Json receipts = Json::array();
  for (int i = 0; i < 3; ++i) {
    receipts.push_back({{"key", "stale-" + std::to_string(i)}, {"at", now() - 90000}, {"request", Json::array()},
                        {"result", Json::object()}, {"actor", "local-admin"}});
  }
  for (int i = 0; i < 200; ++i) {
    receipts.push_back({{"key", "k" + std::to_string(i)}, {"at", now()}, {"request", Json::array()},
                        {"result", Json::object()}, {"actor", "local-admin"}});
  }
  put_settings(record(111, {{"receipts", receipts}}));
  std::string before = bytes();
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({set("default", "stream", "full")}), "next"); }),
            "Too many recent settings changes. Try again later.");
  EXPECT_EQ(bytes(), before);
  apply(kAdmin, Json::array({set("default", "stream", "full")}));
  EXPECT_EQ(stored()["receipts"].size(), 200u) << "the unkeyed change was applied and dropped the stale receipts";
  EXPECT_EQ(stored()["defaults"]["stream"], "full");

  // With 199 live receipts one more keyed change fits.
  Json fewer = stored();
  fewer["receipts"].erase(0);
  put_settings(fewer);
  apply(kAdmin, Json::array({set("default", "stream", "chatty")}), "fits");
  EXPECT_EQ(stored()["receipts"].size(), 200u);
}

TEST_F(Mutation, ASavedChangeIsReportedEvenWhenItsReceiptCannotBeCompleted) {
  Json result;
  {
    ScopedReceiptWriteFault fault;
    result = apply(kAdmin, Json::array({set("default", "stream", "full")}), "op-9");
  }
  ASSERT_TRUE(result.contains("revision"));
  Json saved = stored();
  EXPECT_EQ(saved["defaults"]["stream"], "full");
  EXPECT_EQ(saved["revision"], result["revision"]);
  // The receipt stored by the save answers a repeat, without the revision.
  Json repeat = apply(kAdmin, Json::array({set("default", "stream", "full")}), "op-9");
  EXPECT_EQ(repeat["keys"], result["keys"]);
  EXPECT_EQ(repeat["before"], result["before"]);
  EXPECT_FALSE(repeat.contains("revision"));
}

TEST_F(Mutation, TheTurnLimitsOriginFollowsEachLayer) {
  apply(kAdmin, Json::array({set("default", "timeout.idle-seconds", 60)}));
  apply(member("42"), Json::array({set("personal", "timeout.max-seconds", "3600")}));
  EXPECT_EQ(stored()["timeout_origins"], (Json{{"personal:42", {{"seconds", 3600}}}}));
  EXPECT_EQ(max_timeout_origin("default", "42"), "owner");
  apply(kAdmin, Json::array({set("default", "timeout.max-seconds", 7200)}));
  EXPECT_EQ(stored()["timeout_origins"]["default"], (Json{{"seconds", 7200}}));
  EXPECT_EQ(max_timeout_origin("default", "43"), "host");
  apply(member("42"), Json::array({unset("personal", "timeout.max-seconds")}));
  EXPECT_EQ(stored()["timeout_origins"], (Json{{"default", {{"seconds", 7200}}}}));

  // An unset leaves a field that is no map alone; a set replaces it by a map.
  Json odd = stored();
  odd["timeout_origins"] = "legacy";
  put_settings(odd);
  apply(kAdmin, Json::array({unset("default", "timeout.max-seconds")}));
  EXPECT_EQ(stored()["timeout_origins"], "legacy");
  apply(kAdmin, Json::array({set("required", "timeout.max-seconds", 600)}));
  EXPECT_EQ(stored()["timeout_origins"], (Json{{"required", {{"seconds", 600}}}}));
}

TEST_F(Mutation, AnIdleTimeoutAboveTheTurnLimitIsRefusedWhenTheChangeMakesIt) {
  apply(member("5"), Json::array({set("personal", "timeout.idle-seconds", 600)}));
  try {
    apply(kAdmin, Json::array({set("default", "timeout.max-seconds", 300)}));
    ADD_FAILURE() << "not refused";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), "incompatible_settings");
    EXPECT_STREQ(e.what(), "Idle timeout cannot be longer than the turn limit.");
    EXPECT_EQ(e.fields(), (Json{{"key", "timeout.idle-seconds"}, {"users", 1}}));
  }
  EXPECT_FALSE(stored()["defaults"].contains("timeout.max-seconds"));
  // A conflict the change leaves exactly as it was does not stop other changes.
  Json conflicted = stored();
  conflicted["defaults"]["timeout.max-seconds"] = 300;
  put_settings(conflicted);
  EXPECT_NO_THROW(apply(kAdmin, Json::array({set("default", "stream", "full")})));
  EXPECT_EQ(code_of([&] { apply(member("5"), Json::array({set("personal", "timeout.idle-seconds", 700)})); }),
            "incompatible_settings");
}

TEST_F(Mutation, TheStartNodeCarriesTheHomeFolderItWasChosenIn) {
  fs::path home = list_nodes({"site", "Docs"});
  apply(kAdmin, Json::array({set("bot", "start.node", " docs ")}));
  EXPECT_EQ(stored()["bot"]["start.node"], "Docs");
  EXPECT_EQ(stored()["start_node_home"], home.string());
  EXPECT_TRUE(start_node_matches_home("default"));
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({set("bot", "start.node", "lent")})); }),
            "Choose a registered local node.");
  EXPECT_EQ(error_of([&] { apply(kAdmin, Json::array({set("bot", "start.node", "~/site")})); }),
            "Choose a registered local node. A folder path is not a starting node.");

  // Other keys leave it alone; an unset removes it.
  apply(kAdmin, Json::array({set("bot", "voice.keep", true)}));
  EXPECT_EQ(stored()["start_node_home"], home.string());
  apply(kAdmin, Json::array({unset("bot", "start.node")}));
  EXPECT_FALSE(stored().contains("start_node_home"));

  // A node set while no home folder is known records none.
  apply(kAdmin, Json::array({set("bot", "start.node", "site")}));
  ASSERT_TRUE(stored().contains("start_node_home"));
  Json bound = stored();
  env.unset("VARDEKO_TARNIX_HOME");
  _bind_start_node_home(bound, Json::array({set("bot", "start.node", "site")}));
  EXPECT_FALSE(bound.contains("start_node_home"));
}

TEST_F(Mutation, WhetherTheStartNodeStillBelongsToTheHomeFolder) {
  fs::path home = list_nodes({"site"});
  EXPECT_TRUE(start_node_matches_home("default")) << "no settings file";
  put_settings(record(111, {{"start_node_home", (home / "sub" / "..").string()}}));
  EXPECT_TRUE(start_node_matches_home("default")) << "a parent-folder segment names the same folder";
  put_settings(record(111, {{"start_node_home", (folder.tmp / "elsewhere").string()}}));
  EXPECT_FALSE(start_node_matches_home("default"));
  fs::create_symlink(home, folder.tmp / "link");
  put_settings(record(111, {{"start_node_home", (folder.tmp / "link").string()}}));
  EXPECT_FALSE(start_node_matches_home("default")) << "links are not followed";
  put_settings(record(111, {{"start_node_home", ""}}));
  EXPECT_TRUE(start_node_matches_home("default"));
  put_settings(record(111, {{"start_node_home", (folder.tmp / "elsewhere").string()}}));
  env.unset("VARDEKO_TARNIX_HOME");
  EXPECT_TRUE(start_node_matches_home("default")) << "no home folder known now";
  testing_support::write_file(settings_file(), "[1]");
  EXPECT_FALSE(start_node_matches_home("default")) << "an unreadable store";
}

TEST_F(Mutation, PersonalSettersActAsTheMember) {
  owner(77);
  access(R"({"users": {}})");
  assign_personal("default", 77LL, "stream", "chatty");
  EXPECT_EQ(stored()["users"]["77"]["stream"], "chatty") << "the owner's own choice needs no ownership check";
  assign_personal("default", std::string("12"), "done", "ON");
  EXPECT_EQ(stored()["users"]["12"]["done"], true);
  std::string before = bytes();
  EXPECT_EQ(error_of([] { assign_personal("default", 12LL, "name", "Ada"); }), "That setting is a bot control.");
  EXPECT_EQ(bytes(), before);
  std::string revision = stored()["revision"];
  clear_personal("default", 12LL, "harness");
  EXPECT_NE(stored()["revision"], revision) << "clearing a choice never made still saves";
  clear_personal("default", 12LL, "done");
  EXPECT_FALSE(stored()["users"]["12"].contains("done"));
  EXPECT_TRUE(stored()["receipts"].empty()) << "the setters carry no operation id";
}

TEST_F(Mutation, ChangedSettingsOfEachPersonAreCollected) {
  access(R"({"users": {"5": {"profiles": {"default": {"role": "member"}}},
                      "6": {"profiles": {"default": {"role": "member"}}}}})");
  apply(member("6"), Json::array({set("personal", "stream", "full")}));
  {
    ExperienceReady ready("default", Json::array());
    apply(kAdmin, Json::array({set("default", "stream", "chatty"), set("default", "done", true)}));
    ASSERT_EQ(ready.changes().size(), 2u);
    EXPECT_EQ(ready.changes()[0], (ExperienceChange{"5", {"stream", "done"}}));
    EXPECT_EQ(ready.changes()[1], (ExperienceChange{"6", {"done"}})) << "user 6 keeps their own stream";
    // A repeat and a refusal publish nothing.
    Json first = apply(kAdmin, Json::array({set("default", "harness", "codex")}), "id");
    std::size_t count = ready.changes().size();
    apply(kAdmin, Json::array({set("default", "harness", "codex")}), "id");
    EXPECT_EQ(code_of([&] { apply(kAdmin, Json::array({set("default", "stream", "nope")})); }), "invalid_value");
    EXPECT_EQ(ready.changes().size(), count);
  }
  EXPECT_EQ(_experience_sink(), nullptr);
  EXPECT_EQ(_outside(), nullptr);
}

TEST_F(Mutation, AChangeInsideATurnStartsFromTheFileAsSaved) {
  apply(kAdmin, Json::array({set("default", "stream", "full")}));
  TurnSnapshot turn;
  ASSERT_TRUE(_load_store("default"));  // the turn has read the file
  pid_t child = fork_child([] {
    _mutate("default", Actor{.kind = "local-admin"}, Json::array({set("default", "harness", "codex")}));
  });
  ASSERT_EQ(wait_child(child), 0);
  apply(kAdmin, Json::array({set("default", "done", true)}));
  Json saved = stored();
  EXPECT_EQ(saved["defaults"]["harness"], "codex") << "the other process's change was kept";
  EXPECT_EQ(saved["defaults"]["done"], true);
  EXPECT_EQ(saved["defaults"]["stream"], "full");
}

TEST_F(Mutation, TwoProcessesChangingSettingsAtOnceKeepBothChanges) {
  apply(kAdmin, Json::array());
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  {
    // Both start while another process holds the store lock, so their
    // changes overlap.
    testing_support::LockHolder held(state / "access.lock");
    ASSERT_TRUE(held.locked());
    for (const char* user : {"1", "2"}) {
      children.push_back(fork_child([user] {
        for (int i = 0; i < kRounds; ++i) {
          int idle = 100 + i;
          _mutate("default", Actor{.kind = "telegram-member", .user_id = user},
                  Json::array({set("personal", "timeout.idle-seconds", idle)}));
        }
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (pid_t child : children) EXPECT_EQ(wait_child(child), 0);
  Json users = stored()["users"];
  EXPECT_EQ(users["1"]["timeout.idle-seconds"], 100 + kRounds - 1);
  EXPECT_EQ(users["2"]["timeout.idle-seconds"], 100 + kRounds - 1);
}

}  // namespace
}  // namespace vardeko::bot_settings
