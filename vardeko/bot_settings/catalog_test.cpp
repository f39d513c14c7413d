#include "vardeko/bot_settings/catalog.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardeko::bot_settings {
namespace {
using nlohmann::ordered_json;

// --- The catalog ------------------------------------------------------------------

TEST(Catalog, PreferencesAndBotControlsAreDisjointOrderedLists) {
  const auto& prefs = preference_keys();
  const auto& bots = bot_keys();
  ASSERT_EQ(prefs.size(), 26u);
  EXPECT_EQ(prefs.front(), "harness");
  EXPECT_EQ(prefs.back(), "handoff");
  EXPECT_EQ(bots, (std::vector<std::string>{"daemon.restart-echo", "voice.keep", "lock.relock-new",
                                            "lock.relock-restart", "lock.relock-node", "lock.relock-thread", "name",
                                            "start.node"}));
  for (const auto& key : bots) {
    EXPECT_EQ(std::find(prefs.begin(), prefs.end(), key), prefs.end()) << key;
    EXPECT_FALSE(PRODUCT_DEFAULTS().contains(key)) << key;
  }
  std::vector<std::string> from_defaults;
  for (const auto& item : PRODUCT_DEFAULTS().items()) from_defaults.push_back(item.key());
  EXPECT_EQ(prefs, from_defaults);
  EXPECT_NE(std::find(prefs.begin(), prefs.end(), "voice.echo"), prefs.end());
  EXPECT_NE(std::find(bots.begin(), bots.end(), "voice.keep"), bots.end());
}

TEST(Catalog, ProductDefaultsHoldTheTypedValues) {
  const ordered_json& d = PRODUCT_DEFAULTS();
  const std::vector<std::pair<std::string, ordered_json>> expected = {
      {"harness", "claude"},
      {"claude.model", "opus"},
      {"claude.effort", "high"},
      {"codex.model", "gpt-6.1-sol"},
      {"codex.effort", "xhigh"},
      {"opencode.model", "glm-5.3"},
      {"opencode.effort", "default"},
      {"opencode.provider", ""},
      {"orv.model", "sonnet"},
      {"orv.effort", "medium"},
      {"orv.provider", ""},
      {"grok.model", "grok-4.7"},
      {"grok.effort", "medium"},
      {"stream", "concise"},
      {"stream.qim", false},
      {"timeout.idle-seconds", 10800},
      {"timeout.max-seconds", 10800},
      {"ack.mode", "off"},
      {"ack.model", "google/gemini-2.5-flash-lite"},
      {"ack.judge", "anthropic/claude-haiku-4.5"},
      {"intake", "auto"},
      {"done", false},
      {"voice.echo", false},
      {"context.warn", true},
      {"transcript.warn", true},
      {"handoff", "instant"},
  };
  ASSERT_EQ(d.size(), expected.size());
  std::size_t i = 0;
  for (const auto& item : d.items()) {
    EXPECT_EQ(item.key(), expected[i].first);
    EXPECT_EQ(item.value(), expected[i].second) << item.key();
    EXPECT_EQ(item.value().type(), expected[i].second.type()) << item.key();
    ++i;
  }
  EXPECT_TRUE(d["timeout.idle-seconds"].is_number_integer());
}

TEST(Catalog, TokensMapToKeysByFullCaseFolding) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"harness", "harness"},
      {"HARNESS", "harness"},
      {"Harness", "harness"},
      {"LOCK.RELOCK-NEW", "lock.relock-new"},
      {"\xC5\xBFtream", "stream"},  // the long s folds to "s"
      {"Claude.Model", "claude.model"},
      {"START.NODE", "start.node"},
      {"Name", "name"},
      {"voice.KEEP", "voice.keep"},
      {" harness", std::nullopt},
      {"harness ", std::nullopt},
      {"harnesses", std::nullopt},
      {"harn", std::nullopt},
      {"", std::nullopt},
      {"agent-monitor", std::nullopt},
      {"users", std::nullopt},
      {"defaults", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const auto& [token, key] : cases) EXPECT_EQ(catalog_key(token), key) << token;
}

TEST(Catalog, OnOffKeysAreExactlyTheBooleanOnes) {
  const std::set<std::string> on_off = {"done",           "transcript.warn",    "lock.relock-restart",
                                        "voice.keep",     "lock.relock-node",   "context.warn",
                                        "daemon.restart-echo", "voice.echo",    "lock.relock-new",
                                        "lock.relock-thread",  "stream.qim"};
  for (const auto* list : {&preference_keys(), &bot_keys()}) {
    for (const auto& key : *list) EXPECT_EQ(_bool_key(key), on_off.count(key) == 1) << key;
  }
  for (const char* key : {"ack.mode", "intake", "Done", "DONE", "", "stream.qim "}) EXPECT_FALSE(_bool_key(key)) << key;
  // Every boolean product default is an on/off key.
  for (const auto& item : PRODUCT_DEFAULTS().items()) {
    if (item.value().is_boolean()) {
      EXPECT_TRUE(_bool_key(item.key())) << item.key();
    }
  }
}

TEST(Catalog, ScopesSourcesAndIgnoredKeys) {
  EXPECT_EQ(OBSERVATION_IGNORED(), (std::set<std::string, std::less<>>{"transcript.warn", "context.warn", "voice.echo"}));
  EXPECT_EQ(LAYER_BUCKET(),
            (std::map<std::string, std::string, std::less<>>{{"default", "defaults"}, {"required", "required"}, {"bot", "bot"}}));
  EXPECT_EQ(LAYER_BUCKET().count("personal"), 0u);
  const std::map<std::string, std::string, std::less<>> labels = {{"required", "Required by owner"},
                                                                  {"personal", "Your choice"},
                                                                  {"default", "Bot default"},
                                                                  {"installation", "Installation default"},
                                                                  {"product", "Product default"}};
  EXPECT_EQ(SOURCE_LABELS(), labels);
  EXPECT_EQ(SOURCE_LABELS().count("bot"), 0u);
}

TEST(Catalog, OlderFileNamesAndFingerprintLists) {
  EXPECT_EQ(HARNESS_EFFORT_FILE().at("claude"), "effort");
  EXPECT_EQ(HARNESS_EFFORT_FILE().at("grok"), "grok-effort");
  EXPECT_EQ(HARNESS_MODEL_FILE().at("claude"), "model");
  EXPECT_EQ(HARNESS_MODEL_FILE().at("opencode"), "opencode-model");
  EXPECT_EQ(HARNESS_EFFORT_FILE().size(), 5u);
  EXPECT_EQ(HARNESS_MODEL_FILE().size(), 5u);
  EXPECT_EQ(PROVIDER_FILE(), (std::map<std::string, std::string, std::less<>>{{"opencode", "opencode-provider"},
                                                                              {"orv", "orv-provider"}}));
  EXPECT_EQ(RELOCK_FILE().at("lock.relock-node"), "relock-on-node-switch");
  EXPECT_EQ(RELOCK_FILE().at("lock.relock-thread"), "relock-on-thread-switch");
  EXPECT_EQ(RELOCK_FILE().size(), 4u);
  EXPECT_EQ(STREAM_V1(), (std::map<std::string, std::string, std::less<>>{{"concise", "summary"}, {"measured", "concise"}}));

  EXPECT_EQ(FINGERPRINT_PROFILE_FILES(),
            (std::vector<std::string>{"context-warn", "decision-show-effort", "decision-show-model", "qim-show-effort",
                                      "qim-show-model", "restart-echo"}));
  const std::vector<std::string> user_files = {
      "ack",           "codex-effort",         "codex-effort-pinned", "codex-model",      "codex-model-pinned",
      "effort",        "effort-pinned",        "grok-effort",         "grok-effort-pinned", "grok-model",
      "grok-model-pinned", "harness",          "idle-timeout",        "intake",           "max-timeout",
      "model",         "model-pinned",         "opencode-effort",     "opencode-effort-pinned", "opencode-model",
      "opencode-model-pinned", "opencode-provider", "orv-effort",     "orv-effort-pinned", "orv-model",
      "orv-model-pinned", "orv-provider",      "qim-done",            "stream",           "stream-qim",
      "stream-vocab"};
  EXPECT_EQ(FINGERPRINT_USER_FILES(), user_files);
  EXPECT_EQ(FINGERPRINT_USER_FILES().size(), 31u);
  const std::vector<std::string> root_files = {"ack",           "codex-effort", "codex-model",    "effort",
                                               "grok-effort",   "grok-model",   "harness",        "model",
                                               "opencode-effort", "opencode-model", "orv-effort", "orv-model",
                                               "stream",        "stream-vocab"};
  EXPECT_EQ(FINGERPRINT_ROOT_FILES(), root_files);
  EXPECT_TRUE(std::is_sorted(FINGERPRINT_USER_FILES().begin(), FINGERPRINT_USER_FILES().end()));
  EXPECT_TRUE(std::is_sorted(FINGERPRINT_ROOT_FILES().begin(), FINGERPRINT_ROOT_FILES().end()));
}

TEST(Catalog, ContractConstants) {
  EXPECT_EQ(CONTRACT_ID, "bot-settings.v1");
  EXPECT_EQ(CONTRACT_VERSION, 1);
  EXPECT_EQ(SCHEMA_VERSION, 1);
  EXPECT_EQ(PREVIEW_TTL_SECONDS, 300);
  EXPECT_EQ(RECEIPT_TTL_SECONDS, 86400);
  EXPECT_EQ(MAX_BODY_BYTES, 65536u);
  EXPECT_EQ(ASSISTANT_NAME_PIN_MESSAGE, "name is pinned by VARDEKO_ASSISTANT_NAME");
  EXPECT_EQ(STORE_INVALID, "Bot settings cannot be read. They were left unchanged.");
}

// --- SettingsError ------------------------------------------------------------------

TEST(SettingsError, StoreInvalidHasNoFieldsAndKeepsItsCause) {
  SettingsError plain("store_invalid", std::string(STORE_INVALID));
  EXPECT_TRUE(plain.fields().is_object());
  EXPECT_TRUE(plain.fields().empty());
  EXPECT_STREQ(plain.what(), "Bot settings cannot be read. They were left unchanged.");
  EXPECT_EQ(plain.cause(), nullptr);

  std::exception_ptr cause = std::make_exception_ptr(std::runtime_error("disk said no"));
  SettingsError caused("not_ready", "This bot needs setup before its settings can be saved.", nullptr, cause);
  ASSERT_NE(caused.cause(), nullptr);
  try {
    std::rethrow_exception(caused.cause());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk said no");
  }
  EXPECT_TRUE(caused.fields().empty());
}

// --- Actor -------------------------------------------------------------------------

TEST(Actor, AllowsScopesByKind) {
  const std::vector<std::string> scopes = {"personal", "default", "required", "bot", "users", "defaults", ""};
  const std::map<std::string, std::set<std::string>> allowed = {
      {"local-admin", {"default", "required", "bot"}},
      {"telegram-owner", {"personal", "default", "required", "bot"}},
      {"telegram-member", {"personal"}},
      {"telegram-admin", {}},
      {"Local-Admin", {}},
      {"", {}},
  };
  for (const auto& [kind, scopes_allowed] : allowed) {
    for (const auto& scope : scopes) {
      // The user id plays no part.
      for (const std::optional<std::string>& user : {std::optional<std::string>(), std::optional<std::string>("42")}) {
        Actor actor{kind, user};
        EXPECT_EQ(actor.allows(scope), scopes_allowed.count(scope) == 1) << kind << " " << scope;
      }
    }
  }
}

TEST(Actor, ComparesByValueAndServesAsAMapKey) {
  Actor admin{"local-admin"};
  EXPECT_EQ(admin.user_id, std::nullopt);
  EXPECT_EQ(admin, (Actor{"local-admin", std::nullopt}));
  EXPECT_NE((Actor{"telegram-member", "1"}), (Actor{"telegram-member", "2"}));
  EXPECT_NE((Actor{"telegram-member", "1"}), (Actor{"telegram-owner", "1"}));
  std::map<Actor, int> seen;
  seen[Actor{"telegram-member", "1"}] = 1;
  seen[Actor{"telegram-member", "1"}] += 1;
  seen[Actor{"local-admin"}] = 5;
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ((seen[Actor{"telegram-member", "1"}]), 2);
}

// --- The reply envelope ---------------------------------------------------------

TEST(Envelope, KeyOrderDataOnlyOnSuccessFieldsOnlyWhenGiven) {
  struct Case {
    ordered_json reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {envelope(true), R"({"contract_version":1,"ok":true,"code":"ok","message":"","data":null})"},
      {envelope(true, "ok", "", ordered_json::array()),
       R"({"contract_version":1,"ok":true,"code":"ok","message":"","data":[]})"},
      {envelope(false, "forbidden", "No.", ordered_json{{"x", 1}}),
       R"({"contract_version":1,"ok":false,"code":"forbidden","message":"No.","data":null})"},
      {envelope(false, "invalid_value", "Bad.", nullptr, ordered_json{{"key", "harness"}}),
       R"({"contract_version":1,"ok":false,"code":"invalid_value","message":"Bad.","data":null,"fields":{"key":"harness"}})"},
      {envelope(false, "conflict", "Changed.", nullptr, ordered_json::object()),
       R"({"contract_version":1,"ok":false,"code":"conflict","message":"Changed.","data":null})"},
      {envelope(true, "ok", "", ordered_json{{"b", 1}, {"a", 2}}, nullptr),
       R"({"contract_version":1,"ok":true,"code":"ok","message":"","data":{"b":1,"a":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply.dump(), c.expected);
}

// --- Per-thread context values ----------------------------------------------------

TEST(ContextValues, ANewThreadStartsWithNone) {
  std::vector<ExperienceChange> sink;
  _experience_sink() = &sink;
  const Outside* marker = reinterpret_cast<const Outside*>(&sink);
  _outside() = marker;
  bool other_sink_none = false;
  bool other_outside_none = false;
  std::thread([&] {
    other_sink_none = _experience_sink() == nullptr;
    other_outside_none = _outside() == nullptr;
    _experience_sink() = nullptr;
  }).join();
  EXPECT_TRUE(other_sink_none);
  EXPECT_TRUE(other_outside_none);
  EXPECT_EQ(_experience_sink(), &sink) << "the other thread's change stays in that thread";
  EXPECT_EQ(_outside(), marker);
  _experience_sink() = nullptr;
  _outside() = nullptr;
}

}  // namespace
}  // namespace vardeko::bot_settings
