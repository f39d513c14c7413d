#include "vardeko/bot_settings/read.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/bot_settings/test_support.hpp"

namespace vardeko::bot_settings {
namespace {

using namespace resolution_testing;
using testing_support::error_of;

class SettingsReads : public ::testing::Test, protected SettingsWorld {
 protected:
  static std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
  std::string target(const std::string& profile, const std::string& bot) {
    return platform::crypto::sha256_hex(profile + ":" + bot).substr(0, 24);
  }
  void observe_pid(std::optional<long long> pid) {
    testing_support::write_file(state / "installation-observation.json",
                                settings_testing::observation(pid).dump(2) + "\n");
  }
};

TEST_F(SettingsReads, EveryDescriptor) {
  Json descriptors = describe();
  ASSERT_EQ(descriptors.size(), 34u);
  std::vector<std::string> scopes;
  for (const auto& d : descriptors) {
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"key", "scope", "require", "label"}));
    EXPECT_EQ(d["label"], d["key"]);
    scopes.push_back(d["scope"]);
  }
  EXPECT_EQ(std::count(scopes.begin(), scopes.begin() + 26, "preference"), 26);
  EXPECT_EQ(std::count(scopes.begin() + 26, scopes.end(), "bot"), 8);
  EXPECT_EQ(descriptors[0], (Json{{"key", "harness"}, {"scope", "preference"}, {"require", true}, {"label", "harness"}}));
  EXPECT_EQ(descriptors[17]["key"], "ack.mode");
  EXPECT_EQ(descriptors[17]["require"], "off-only");
  EXPECT_EQ(descriptors[33], (Json{{"key", "start.node"}, {"scope", "bot"}, {"require", false}, {"label", "start.node"}}));
  descriptors[0]["key"] = "changed";
  EXPECT_EQ(describe()[0]["key"], "harness") << "a new list on each call";
}

TEST_F(SettingsReads, CapabilityOfABotWithoutSettings) {
  bot("default", 111);
  observe();
  Json answer = capability("default");
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"contract", "contract_version", "store", "supported",
                                                       "readable", "writable", "ready", "target", "keys",
                                                       "revision"}));
  EXPECT_EQ(answer["contract"], "bot-settings.v1");
  EXPECT_EQ(answer["contract_version"], 1);
  EXPECT_EQ(answer["store"], "absent");
  EXPECT_EQ(answer["supported"], true);
  EXPECT_EQ(answer["readable"], true);
  EXPECT_EQ(answer["writable"], true) << "no daemon runs and an observation exists";
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["target"], target("default", "111"));
  EXPECT_EQ(answer["keys"].size(), 34u);
  EXPECT_EQ(answer["revision"], _fingerprint("default"));
  EXPECT_FALSE(has_settings()) << "nothing is written";
}

TEST_F(SettingsReads, CapabilityStatesOfStoreObservationDaemonAndBot) {
  bot("default", 111);
  // No observation: neither writable nor ready, whatever the store.
  Json answer = capability("default");
  EXPECT_EQ(answer["writable"], false);
  EXPECT_EQ(answer["ready"], false);

  put_settings(record(111));
  observe_pid(std::nullopt);
  answer = capability("default");
  EXPECT_EQ(answer["store"], "active");
  EXPECT_EQ(answer["revision"], "r0");
  EXPECT_EQ(answer["writable"], true);

  {
    settings_testing::DaemonStandIn daemon(state / "daemon.lock");
    ASSERT_TRUE(daemon.ready());
    observe_pid(daemon.pid());
    EXPECT_EQ(capability("default")["writable"], true) << "the running daemon recorded the observation";
    observe_pid(daemon.pid() + 1);
    answer = capability("default");
    EXPECT_EQ(answer["writable"], false) << "another process recorded it";
    EXPECT_EQ(answer["ready"], true);
  }

  testing_support::write_file(settings_file(), "{\"schema_version\": 2}");
  answer = capability("default");
  EXPECT_EQ(answer["store"], "invalid");
  EXPECT_EQ(answer["readable"], false);
  EXPECT_EQ(answer["writable"], false);
  EXPECT_EQ(answer["ready"], false);
  EXPECT_EQ(answer["revision"], _fingerprint("default"));

  // An unverifiable bot: not writable, and the target names no bot.
  profiles::upsert_profile("fresh", {});
  answer = capability("fresh");
  EXPECT_EQ(answer["writable"], false);
  EXPECT_EQ(answer["target"], target("fresh", "None"));

  put_settings(record(222));
  EXPECT_EQ(error_of([] { capability("default"); }), "This profile is no longer the same bot.");
  for (const char* bad : {"Default", "9bot"}) {
    EXPECT_EQ(error_of([&] { capability(bad); }), "Select a valid bot profile.") << bad;
    EXPECT_EQ(code_of([&] { get_settings(bad); }), "invalid_request") << bad;
  }
}

TEST_F(SettingsReads, SettingsOfABotAndOnePerson) {
  bot("default", 111);
  Json plain = get_settings("default");
  EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"revision", "activated", "defaults", "required", "bot",
                                                      "descriptors", "values", "user_id"}));
  EXPECT_EQ(plain["activated"], false);
  EXPECT_EQ(plain["defaults"], Json::object());
  EXPECT_EQ(plain["required"], Json::object());
  EXPECT_EQ(plain["bot"], Json::object());
  EXPECT_TRUE(plain["values"].is_null());
  EXPECT_TRUE(plain["user_id"].is_null());
  EXPECT_EQ(plain["revision"], _fingerprint("default"));
  EXPECT_EQ(plain["descriptors"], describe());

  // Without a record every preference resolves below the record's layers.
  Json person = get_settings("default", "5");
  ASSERT_EQ(person["values"].size(), 26u);
  EXPECT_EQ(person["values"][0], (Json{{"key", "harness"}, {"value", "claude"}, {"source", "product"},
                                       {"label", "Product default"}}));
  EXPECT_EQ(person["user_id"], "5");

  observe({{"stream", "full"}});
  put_settings(record(111, {{"required", {{"harness", "codex"}}},
                            {"defaults", Json::object()},
                            {"users", {{"5", {{"claude.model", "sonnet"}}}}},
                            {"bot", {{"voice.keep", true}}}}));
  person = get_settings("default", "5");
  EXPECT_EQ(person["activated"], true);
  EXPECT_EQ(person["revision"], "r0");
  EXPECT_EQ(person["required"], (Json{{"harness", "codex"}}));
  EXPECT_EQ(person["bot"], (Json{{"voice.keep", true}}));
  std::map<std::string, std::string> labels;
  for (const auto& row : person["values"]) labels[row["key"]] = row["label"];
  EXPECT_EQ(labels["harness"], "Required by owner");
  EXPECT_EQ(labels["claude.model"], "Your choice");
  EXPECT_EQ(labels["stream"], "Installation default");
  EXPECT_EQ(labels["done"], "Product default");

  testing_support::write_file(settings_file(), "[]");
  EXPECT_EQ(code_of([] { get_settings("default"); }), "store_invalid");
}

}  // namespace
}  // namespace vardeko::bot_settings
