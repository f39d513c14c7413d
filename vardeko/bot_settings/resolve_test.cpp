#include "vardeko/bot_settings/resolve.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vardeko/bot_settings/legacy.hpp"
#include "vardeko/config/core.hpp"

#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/efforts.hpp"

namespace vardeko::bot_settings {
namespace {

using namespace resolution_testing;
using testing_support::error_of;

class Resolution : public ::testing::Test, protected SettingsWorld {
 protected:
  Resolution() {
    env.unset("VARDEKO_GROK_MODEL").unset("VARDEKO_CODEX_MODEL").unset("VARDEKO_GROK_MODELS");
    bot();
  }
  ~Resolution() override { cli_catalog::install_override(std::nullopt); }
  // The grok tool's catalog as it lists three models, 4.7 its default.
  static void grok_catalog() {
    cli_catalog::CatalogView view;
    view.harness = "grok";
    view.ids = {"grok-4.7", "grok-4.6", "grok-4.5"};
    view.default_model = "grok-4.7";
    view.efforts = cli_catalog::GROK_VERIFIED_EFFORTS();
    view.binary = "grok";
    view.source = "fixture";
    cli_catalog::install_override(view);
  }
  static Json layered() {
    return record(111, {{"required", {{"stream", "full"}}},
                        {"defaults", {{"stream", "chatty"}, {"harness", "codex"}, {"voice.keep", true}}},
                        {"users", {{"5", {{"stream", "summary"}, {"harness", "orv"}, {"context.warn", false}}}}},
                        {"bot", {{"voice.keep", false}, {"name", "Ada"}, {"harness", "grok"}}}});
  }
};

TEST_F(Resolution, TheFirstLayerHoldingTheKeyWins) {
  observe({{"harness", "opencode"}, {"claude.model", "sonnet"}, {"context.warn", false}, {"timeout.max-seconds", 900},
           {"timeout.idle-seconds", 600}, {"voice.echo", true}, {"handoff", "ai"}, {"ack.model", "x/observed"}});
  const Json r = layered();
  const Json timed = record(111, {{"defaults", {{"timeout.max-seconds", 300}}},
                                  {"bot", {{"lock.relock-new", true}, {"name", "Bot"}}}});
  // Older installation files (relative to the state folder) and what each
  // holds for one case; they are removed again after it.
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const Json* record;
    std::optional<std::string> user;
    std::string key;
    Json value;
    std::string source;
    Files files{};
    std::optional<std::string> profile{};
  };
  for (const auto& c : std::vector<Case>{
           // The record's layers, the observation and the product defaults.
           {&r, "5", "stream", "full", "required"},
           {&r, "5", "harness", "orv", "personal"},
           {&r, "6", "harness", "codex", "default"},
           {&r, "", "harness", "codex", "default"},
           {&r, std::nullopt, "harness", "codex", "default"},
           {&r, "5", "context.warn", false, "personal"},
           {&r, "6", "context.warn", true, "product"},
           {&r, "6", "claude.model", "sonnet", "installation"},
           {&r, "6", "timeout.max-seconds", 900, "installation"},
           {&r, "6", "codex.effort", "xhigh", "product"},
           {&r, "6", "no.such.key", nullptr, "product"},
           {&r, "5", "voice.keep", false, "bot"},
           {&r, "5", "name", "Ada", "bot"},
           {&r, "5", "start.node", nullptr, "product"},
           {&r, "5", "daemon.restart-echo", true, "product"},
           {&r, "5", "lock.relock-new", false, "product"},
           {&r, "5", "lock.relock-thread", true, "product"},
           {nullptr, "5", "harness", "opencode", "installation"},
           {nullptr, "5", "stream", "concise", "product"},
           {nullptr, "5", "voice.keep", false, "product"},
           {nullptr, "5", "voice.echo", false, "product"},
           {nullptr, "5", "handoff", "ai", "installation"},
           // Turn timeouts: an older file within its range comes before the
           // observation; the record's layers before both.
           {nullptr, "5", "timeout.idle-seconds", 900, "installation", {{"idle-timeout", "15m"}}},
           {nullptr, "5", "timeout.idle-seconds", 600, "installation", {{"idle-timeout", "20s"}}},
           {nullptr, "5", "timeout.max-seconds", 10800, "installation", {{"max-timeout", " 3H\n"}}},
           {nullptr, "5", "timeout.max-seconds", 900, "installation", {{"max-timeout", "30s"}}},
           {nullptr, "5", "timeout.max-seconds", 900, "installation", {{"max-timeout", "25h"}}},
           {nullptr, "5", "timeout.max-seconds", 900, "installation", {{"max-timeout", "soon"}}},
           {&timed, "5", "timeout.max-seconds", 300, "default", {{"max-timeout", "3h"}}},
           // Harness.
           {nullptr, "5", "harness", "codex", "installation", {{"harness", "Codex"}}},
           {nullptr, "5", "harness", "opencode", "installation", {{"harness", "emacs"}}},
           {&r, "5", "harness", "orv", "personal", {{"harness", "grok"}}},
           // Files read by the older fallback, before the observation.
           {nullptr, "5", "handoff", "instant", "installation", {{"handoff-mode", "INSTANT"}}},
           {nullptr, "5", "handoff", "ai", "installation", {{"handoff-mode", "slow"}}},
           {nullptr, "5", "ack.model", "openai/gpt-x", "installation", {{"ack-model", "openai:gpt-x"}}},
           {nullptr, "5", "ack.model", "x/observed", "installation", {{"ack-model", "  \n"}}},
           {nullptr, "5", "ack.judge", "a/judge", "installation", {{"ack-judge", "a/judge"}}},
           {nullptr, "5", "ack.judge", "anthropic/claude-haiku-4.5", "product", {{"ack-judge", "no model"}}},
           {nullptr, "5", "transcript.warn", false, "installation", {{"transcript-warn", "OFF"}}},
           {nullptr, "5", "transcript.warn", true, "product", {{"transcript-warn", "no"}}},
           {nullptr, "5", "context.warn", false, "installation",
            {{"profiles/default/context-warn", "off"}, {"context-warn", "on"}}, "default"},
           {nullptr, "5", "context.warn", true, "installation",
            {{"profiles/default/context-warn", "maybe"}, {"context-warn", "on"}}, "default"},
           {nullptr, "5", "context.warn", true, "installation",
            {{"profiles/default/context-warn", "off"}, {"context-warn", "on"}}},
           {nullptr, "5", "context.warn", true, "product", {{"profiles/default/context-warn", "off"}}},
           {&r, "5", "context.warn", false, "personal", {{"context-warn", "on"}}},
           {nullptr, "5", "voice.echo", true, "installation", {{"voice.json", R"({"echo": true})"}}},
           // Bot controls: the bot layer, the older files, the built-in value.
           {nullptr, "5", "voice.keep", true, "installation", {{"voice.json", R"({"keep_audio": true})"}}},
           {nullptr, "5", "voice.keep", false, "product", {{"voice.json", R"({"keep_audio": 1})"}}},
           {nullptr, "5", "voice.keep", false, "product", {{"voice.json", R"({"keep_audio": tru)"}}},
           {nullptr, "5", "voice.keep", false, "product", {{"voice.json", R"([true])"}}},
           {&r, "5", "voice.keep", false, "bot", {{"voice.json", R"({"keep_audio": true})"}}},
           {nullptr, "5", "name", "Ada Lovelace", "installation", {{"assistant-name", "  Ada   Lovelace\n"}}},
           {nullptr, "5", "name", nullptr, "product", {{"assistant-name", " \n\n "}}},
           {&timed, "5", "name", "Bot", "bot", {{"assistant-name", "Ada"}}},
           {nullptr, "5", "lock.relock-new", true, "installation", {{"relock-on-new", "ON"}}},
           {nullptr, "5", "lock.relock-new", false, "product", {{"relock-on-new", "yes"}}},
           {&timed, "5", "lock.relock-new", true, "bot", {{"relock-on-new", "off"}}},
           {nullptr, "5", "lock.relock-restart", false, "installation", {{"relock-on-restart", "off"}}},
           {nullptr, "5", "lock.relock-restart", true, "product"},
           {nullptr, "5", "lock.relock-node", true, "product"},
           {nullptr, "5", "lock.relock-node", false, "installation", {{"relock-on-node-switch", "Off"}}},
           {nullptr, "5", "lock.relock-thread", false, "installation", {{"relock-on-thread-switch", "off"}}},
           // Keys no older file answers: a stray file of that name is not read.
           {nullptr, "5", "daemon.restart-echo", true, "product", {{"restart-echo", "off"}}},
           {nullptr, "5", "stream", "concise", "product", {{"stream", "full"}}},
       }) {
    for (const auto& [name, text] : c.files) testing_support::write_file(state / name, text);
    auto [value, source] = _resolve(c.record, c.user, c.key, c.profile);
    std::string label = c.key + " for " + c.user.value_or("(none)") + (c.files.empty() ? "" : " with " + c.files[0].first);
    EXPECT_EQ(value, c.value) << label;
    EXPECT_EQ(source, c.source) << label;
    for (const auto& [name, text] : c.files) fs::remove(state / name);
  }
  fs::remove(state / "installation-observation.json");
  EXPECT_EQ(_resolve(nullptr, "5", "harness"), (Resolved{"claude", "product"}));
}

TEST_F(Resolution, RelockDefaultsComeFromTheConfiguration) {
  config::ScopedLoadContext configured(folder.context({{"VARDEKO_RELOCK_ON_NEW", "on"},
                                                       {"VARDEKO_RELOCK_ON_RESTART", "off"}}));
  EXPECT_EQ(_resolve(nullptr, "5", "lock.relock-new"), (Resolved{true, "product"}));
  EXPECT_EQ(_resolve(nullptr, "5", "lock.relock-restart"), (Resolved{false, "product"}));
  testing_support::write_file(state / "relock-on-new", "off");
  EXPECT_EQ(_resolve(nullptr, "5", "lock.relock-new"), (Resolved{false, "installation"}));
}

TEST_F(Resolution, OlderFileReadersGiveNothingForWhatTheyCannotRead) {
  // The file of one reader holds this text (none: it is a folder instead).
  struct Case {
    std::string file;
    std::optional<std::string> text;
    std::function<Json()> read;
    Json expected;  // null: no answer
  };
  auto json_of = [](const auto& answer) { return answer ? Json(*answer) : Json(nullptr); };
  auto on_off = [&] { return json_of(_file_on_off(state / "flag")); };
  auto idle = [&] { return json_of(_install_wide_timeout("timeout.idle-seconds")); };
  auto most = [&] { return json_of(_install_wide_timeout("timeout.max-seconds")); };
  auto harness = [&] { return json_of(_install_wide_harness("harness")); };
  auto keep = [&] { return json_of(_voice_flag("keep_audio")); };
  auto name = [&] { return json_of(_legacy_assistant_name()); };
  for (const auto& c : std::vector<Case>{
           {"flag", "on", on_off, true},
           {"flag", " Off \n", on_off, false},
           {"flag", "true", on_off, nullptr},
           {"flag", "1", on_off, nullptr},
           {"flag", "o\xffn", on_off, nullptr},
           {"flag", std::nullopt, on_off, nullptr},
           {"idle-timeout", "30", idle, 30},
           {"idle-timeout", "29", idle, nullptr},
           {"idle-timeout", "24h", idle, 86400},
           {"idle-timeout", "86401", idle, nullptr},
           {"idle-timeout", std::nullopt, idle, nullptr},
           {"max-timeout", "60", most, 60},
           {"max-timeout", "59", most, nullptr},
           {"max-timeout", "", most, nullptr},
           {"harness", "GROK", harness, "grok"},
           {"harness", "claude code", harness, nullptr},
           {"harness", std::nullopt, harness, nullptr},
           {"voice.json", R"({"keep_audio": false})", keep, false},
           {"voice.json", R"({"keep_audio": "true"})", keep, nullptr},
           {"voice.json", R"({"echo": true})", keep, nullptr},
           {"voice.json", "{\"keep_audio\": true, \"x\": \"\xff\"}", keep, nullptr},
           {"voice.json", std::nullopt, keep, nullptr},
           {"assistant-name", "Ada", name, "Ada"},
           {"assistant-name", "\t\n", name, nullptr},
           {"assistant-name", "A\xffz", name, nullptr},
           {"assistant-name", std::nullopt, name, nullptr},
       }) {
    if (c.text) {
      testing_support::write_file(state / c.file, *c.text);
    } else {
      fs::create_directories(state / c.file);
    }
    EXPECT_EQ(c.read(), c.expected) << c.file << " holding " << c.text.value_or("(a folder)");
    fs::remove_all(state / c.file);
  }
  // Nothing is made, changed or left behind by reading, and unknown keys have no older file.
  testing_support::write_file(state / "idle-timeout", "15m");
  testing_support::write_file(state / "harness", "codex");
  EXPECT_EQ(_install_wide_timeout("harness"), std::nullopt);
  EXPECT_EQ(_install_wide_harness("timeout.idle-seconds"), std::nullopt);
  EXPECT_EQ(_legacy_fallback("default", "timeout.idle-seconds"), std::nullopt);
  EXPECT_EQ(_legacy_fallback("default", "harness"), std::nullopt);
  EXPECT_EQ(_legacy_fallback("default", "no.such.key"), std::nullopt);
  EXPECT_EQ(_legacy_fallback("default", "start.node"), std::nullopt);
  EXPECT_EQ(platform::files::read_file(state / "idle-timeout"), "15m");
  EXPECT_FALSE(fs::exists(state / "profiles" / "default" / "context-warn"));
  EXPECT_EQ(_legacy_fallback("default", "context.warn"), std::nullopt);
  EXPECT_FALSE(fs::exists(state / "profiles" / "default" / "context-warn"));
}

TEST_F(Resolution, TheValueInForceForAPersonOfAProfile) {
  EXPECT_EQ(effective("default", "5", "stream"), std::nullopt) << "no settings record";
  EXPECT_EQ(effective("default", 5, "no.such.key"), std::nullopt);
  put_settings(record(111, {{"users", {{"5", {{"stream", "full"}}}}}, {"defaults", {{"stream", "chatty"}}}}));
  EXPECT_EQ(effective("default", "5", "stream"), (Resolved{"full", "personal"}));
  EXPECT_EQ(effective("default", 5, "stream"), (Resolved{"full", "personal"})) << "a number finds the text id";
  EXPECT_EQ(effective("default", "", "stream"), (Resolved{"chatty", "default"}));
  testing_support::write_file(state / "profiles" / "default" / "context-warn", "off");
  EXPECT_EQ(effective("default", 5, "context.warn"), (Resolved{false, "installation"}))
      << "the profile reaches the bot's own older file";

  put_settings(record(222));
  for (const std::string key : {"stream", "no.such.key", "start.node"}) {
    try {
      effective("default", "5", key);
      ADD_FAILURE() << key << " answered for another bot's record";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), "target_changed");
      EXPECT_STREQ(e.what(), "This profile is no longer the same bot.");
    }
  }
  testing_support::write_file(settings_file(), "{not json");
  EXPECT_EQ(code_of([] { effective("default", "5", "stream"); }), "store_invalid");
  put_settings(record(111), "stranger");
  EXPECT_EQ(code_of([] { effective("stranger", "5", "stream"); }), "not_ready") << "no registered bot";
  EXPECT_EQ(code_of([] { max_timeout_origin("stranger", 5); }), "not_ready");
}

TEST_F(Resolution, WhoSetTheTurnLimitInForce) {
  EXPECT_EQ(max_timeout_origin("default", "5"), "legacy_unknown") << "no settings record";
  put_settings(record(111));
  EXPECT_EQ(max_timeout_origin("default", "5"), "default") << "the product value";
  observe({{"timeout.max-seconds", 900}});
  EXPECT_EQ(max_timeout_origin("default", "5"), "default") << "as the observation says";
  Json observation = Json::parse(platform::files::read_file(state / "installation-observation.json"));
  observation["timeout_max_origin"] = "environment";
  testing_support::write_file(state / "installation-observation.json", observation.dump());
  EXPECT_EQ(max_timeout_origin("default", "5"), "environment");
  EXPECT_EQ(max_timeout_origin("default", 5), "environment");
  testing_support::write_file(state / "max-timeout", "2h");
  EXPECT_EQ(max_timeout_origin("default", "5"), "legacy_unknown") << "an older installation file is in force";
  testing_support::write_file(state / "max-timeout", "30s");
  EXPECT_EQ(max_timeout_origin("default", "5"), "environment") << "a file out of range is not in force";
  fs::remove(state / "max-timeout");
  observation["timeout_max_origin"] = "somewhere";
  testing_support::write_file(state / "installation-observation.json", observation.dump());
  EXPECT_EQ(max_timeout_origin("default", "5"), "legacy_unknown");

  put_settings(record(111, {{"users", {{"5", {{"timeout.max-seconds", 3600}}}, {"6", {{"timeout.max-seconds", 3600}}}}},
                            {"defaults", {{"timeout.max-seconds", 7200}}},
                            {"timeout_origins", {{"personal:5", {{"seconds", 3600}}},
                                                 {"personal:6", {{"seconds", 10800}}},
                                                 {"default", {{"seconds", 7200}}}}}}));
  EXPECT_EQ(max_timeout_origin("default", "5"), "owner");
  EXPECT_EQ(max_timeout_origin("default", "6"), "legacy_unknown") << "the entry holds another value";
  EXPECT_EQ(max_timeout_origin("default", "7"), "host");
  put_settings(record(111, {{"users", {{"5", {{"timeout.max-seconds", 3600}}}}}}));
  EXPECT_EQ(max_timeout_origin("default", "5"), "legacy_unknown") << "no origin entry";
  put_settings(record(222));
  EXPECT_EQ(error_of([] { max_timeout_origin("default", "5"); }), "This profile is no longer the same bot.");
}

TEST_F(Resolution, ModesHarnessesEffortsAndModels) {
  for (const auto& [value, mode] : std::vector<std::pair<Json, std::string>>{
           {true, "on"}, {false, "off"}, {" OFF ", "off"}, {1, "1"}, {"Auto", "auto"}, {nullptr, "none"}}) {
    EXPECT_EQ(_as_mode(value), mode) << value;
  }
  EXPECT_EQ(_setting_harness("codex.effort"), "codex");
  EXPECT_EQ(_setting_harness("timeout.idle-seconds"), "timeout");
  EXPECT_EQ(_setting_harness("name"), "name");

  EXPECT_EQ(_canonical_effort("claude.effort", "H"), "high");
  EXPECT_EQ(_canonical_effort("claude.effort", " XX "), "max");
  EXPECT_EQ(_canonical_effort("codex.effort", "Auto"), "auto");
  std::string claude_menu;
  for (const auto& effort : config::valid_efforts_for_harness("claude")) claude_menu += effort + ", ";
  EXPECT_EQ(error_of([] { _canonical_effort("claude.effort", "extreme"); }),
            "Choose one of: " + claude_menu + "auto.");
  EXPECT_EQ(code_of([] { _canonical_effort("claude.effort", 3); }), "invalid_value");

  EXPECT_EQ(_catalog_model("claude.model", " AUTO "), "auto");
  EXPECT_EQ(_catalog_model("claude.model", "Opus"), "opus");
  EXPECT_EQ(_catalog_model("claude.model", " opus\n"), "opus") << "surrounding white space is trimmed first";
  grok_catalog();
  EXPECT_EQ(_catalog_model("grok.model", "GROK-4.5"), "grok-4.5");
  for (const Json& refused : {Json(""), Json("   "), Json("op\tus"), Json("op\nus"), Json(std::string(201, 'a')),
                              Json(std::string(200, 'a')), Json("no-such-model"), Json(nullptr)}) {
    EXPECT_EQ(error_of([&] { _catalog_model("claude.model", refused); }), "Choose a model.") << refused;
  }
}

TEST_F(Resolution, StartNodesNameOneRegisteredLocalNode) {
  list_nodes({"site", "Docs", "twin", "TWIN"});
  const std::string path_refusal = "Choose a registered local node. A folder path is not a starting node.";
  const std::string refusal = "Choose a registered local node.";
  struct Case {
    Json value;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {"site", "site"},
           {"  site ", "site"},
           {"docs", "Docs"},
           {"twin", "twin"},
           {"TWIN", "TWIN"},
           {"Twin", "! " + refusal},
           {"lent", "! " + refusal},
           {"nowhere", "! " + refusal},
           {"", "! " + refusal},
           {"   ", "! " + refusal},
           {std::string(65, 'a'), "! " + refusal},
           {"si\tte", "! " + refusal},
           {"si\x7fte", "! " + refusal},
           {"/abs/site", "! " + path_refusal},
           {"~/site", "! " + path_refusal},
           {"..", "! " + path_refusal},
           {".", "! " + path_refusal},
           {"a/b", "! " + path_refusal},
           {"a\\b", "! " + path_refusal},
       }) {
    std::string outcome;
    try {
      outcome = _normalize_start_node(c.value);
    } catch (const SettingsError& e) {
      outcome = std::string("! ") + e.what();
      EXPECT_EQ(e.code(), "invalid_value");
    }
    EXPECT_EQ(outcome, c.outcome) << c.value;
  }
  EXPECT_TRUE(_is_node_path("\\share"));
  EXPECT_FALSE(_is_node_path("site.v2"));
}

TEST_F(Resolution, WhoMaySeeTheStartNode) {
  list_nodes({"site", "docs"});
  access(R"({"users": {"5": {"profiles": {"default": {"role": "member", "nodes": ["site"]}}},
                      "6": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}},
                      "7": {"profiles": {"other": {"role": "member", "nodes": ["site"]}}}}})");
  struct Case {
    std::string user;
    std::string role;
    Json value;
    bool visible;
  };
  for (const auto& c : std::vector<Case>{
           {"1", "owner", "site", true},
           {"1", "owner", "docs", true},
           {"5", "member", "site", true},
           {"05", "member", "site", true},  // digits reach the access rules as the number 5
           {"5", "member", "docs", false},
           {"5x", "member", "site", false},
           {"6", "member", "docs", true},
           {"7", "member", "site", false},  // a grant on another bot reaches nothing here
           {"8", "member", "site", false},  // no grant at all
           {"8", "member", "", true},
           {"8", "member", nullptr, true},
           {"8", "member", 3, true},
       }) {
    EXPECT_EQ(_start_node_visible("default", c.user, c.role, c.value), c.visible)
        << c.user << " as " << c.role << " seeing " << c.value;
  }
}

TEST_F(Resolution, StartNodesAreRefusedWhenTheNodesCannotBeRead) {
  tool.reply("list-account", {.out = "not json", .status = 1});
  env.set("VARDEKO_TARNIX_HOME", (folder.tmp / "desk").string());
  for (const Json& value : {Json("site"), Json("Site")}) {
    try {
      _normalize_start_node(value);
      ADD_FAILURE() << value << " accepted without a node registry";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), "invalid_value");
      EXPECT_STREQ(e.what(), "Choose a registered local node.");
    }
  }
}

TEST_F(Resolution, ThePeopleAChangeReaches) {
  access(R"({"users": {"5": {"profiles": {"default": {"role": "member"}}},
                      "30": {"profiles": {"other": {"role": "member"}}}}})");
  const Json r = record(111, {{"users", {{"100", Json::object()}, {"20", Json::object()}}}});
  EXPECT_EQ(_people_to_check("default", r, std::nullopt), (std::vector<std::string>{"100", "20", "5"}));
  EXPECT_EQ(_people_to_check("default", r, "9"), (std::vector<std::string>{"100", "20", "5", "9"}));
  EXPECT_EQ(_people_to_check("default", r, "20"), (std::vector<std::string>{"100", "20", "5"}));
  EXPECT_EQ(_people_to_check("other", record(), std::nullopt), (std::vector<std::string>{"30"}));
}

TEST_F(Resolution, TimeoutCombinations) {
  Json r = record(111, {{"defaults", {{"timeout.max-seconds", 300}}},
                        {"users", {{"5", {{"timeout.idle-seconds", 600}}},
                                   {"6", {{"timeout.idle-seconds", 300}}},
                                   {"7", {{"timeout.idle-seconds", 900}, {"timeout.max-seconds", "900"}}}}}});
  EXPECT_EQ(_timeout_pair(r, "5"), (TimeoutPair{600, 300}));
  try {
    _check_combinations(r, {"6", "7", "5"});
    ADD_FAILURE() << "not refused";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), "incompatible_settings");
    EXPECT_STREQ(e.what(), "Idle timeout cannot be longer than the turn limit.");
    EXPECT_EQ(e.fields(), (Json{{"key", "timeout.idle-seconds"}, {"users", 1}}));
  }
  EXPECT_NO_THROW(_check_combinations(r, {"6", "7"})) << "equal passes; a value that is not a number is not compared";
  std::map<std::string, TimeoutPair> prior{{"5", {600, 300}}};
  EXPECT_NO_THROW(_check_combinations(r, {"5"}, &prior)) << "a conflict the change did not make";
  prior["5"] = {600, 200};
  EXPECT_EQ(code_of([&] { _check_combinations(r, {"5"}, &prior); }), "incompatible_settings");
}

TEST_F(Resolution, EffortsTheOwnerFixedMustBeOfferedByEachPersonsModel) {
  grok_catalog();
  Json r = record(111, {{"required", {{"grok.effort", "xhigh"}}},
                        {"users", {{"1", {{"grok.model", "grok-4.5"}}},
                                   {"2", {{"grok.model", "grok-4.5"}}},
                                   {"3", {{"grok.model", "grok-4.7"}}},
                                   {"4", {{"grok.model", "grok-9"}}},
                                   {"5", Json::object()}}}});
  try {
    _check_combinations(r, {"1", "2", "3", "4", "5"});
    ADD_FAILURE() << "not refused";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "That effort is not available for this model.");
    EXPECT_EQ(e.fields(), (Json{{"key", "grok.effort"}, {"users", 2}}))
        << "a model the catalog does not list, and the built-in model, make no conflict";
  }
  // A person's own effort, and an owner-fixed "auto", are never refused.
  Json own = record(111, {{"users", {{"1", {{"grok.model", "grok-4.5"}, {"grok.effort", "xhigh"}}}}}});
  EXPECT_NO_THROW(_check_combinations(own, {"1"}));
  Json automatic = record(111, {{"defaults", {{"grok.effort", "auto"}}}, {"users", {{"1", {{"grok.model", "grok-4.5"}}}}}});
  EXPECT_NO_THROW(_check_combinations(automatic, {"1"}));
  // The timeout rule is tested first.
  r["defaults"]["timeout.max-seconds"] = 100;
  r["users"]["1"]["timeout.idle-seconds"] = 200;
  EXPECT_EQ(error_of([&] { _check_combinations(r, {"1"}); }), "Idle timeout cannot be longer than the turn limit.");
}

TEST_F(Resolution, EffortChecksWithAnEmptyMenuAndAnUnknownModel) {
  // The codex tool lists a model without effort levels beside one with a
  // short menu; the user-chosen "gpt-ghost" is not in the catalog.
  cli_catalog::CatalogView view;
  view.harness = "codex";
  view.ids = {"gpt-main", "gpt-bare", "gpt-lite"};
  view.default_model = "gpt-main";
  view.efforts = {{"gpt-main", {"low", "medium", "high", "xhigh"}}, {"gpt-bare", {}}, {"gpt-lite", {"low", "medium"}}};
  view.binary = "codex";
  view.source = "fixture";
  cli_catalog::install_override(view);

  const Json r = record(111, {{"defaults", {{"codex.effort", "high"}}},
                              {"users", {{"1", {{"codex.model", "gpt-bare"}}},
                                         {"2", {{"codex.model", "gpt-ghost"}}},
                                         {"3", {{"codex.model", " auto "}}},
                                         {"4", {{"codex.model", "gpt-lite"}}},
                                         {"5", {{"codex.model", false}}},
                                         {"6", {{"codex.model", "gpt-bare"}, {"codex.effort", "xhigh"}}}}}});
  struct Case {
    std::string user;
    std::optional<std::string> menu_model;
    bool conflict;
  };
  for (const auto& c : std::vector<Case>{
           {"1", "gpt-bare", true},       // an empty menu offers no owner-fixed effort
           {"2", std::nullopt, false},    // a model the catalog does not list is not judged
           {"3", "gpt-main", false},      // "auto": the model the tool runs unconfigured
           {"4", "gpt-lite", true},
           {"5", "gpt-main", false},      // a false model counts as none
           {"6", "gpt-bare", false},      // the user's own effort is never refused
           {"9", std::nullopt, false},    // the product's model, which this catalog does not list
       }) {
    EXPECT_EQ(_menu_model(r, c.user, "codex"), c.menu_model) << c.user;
    EXPECT_EQ(_effort_conflicts(r, c.user, "codex"), c.conflict) << c.user;
  }
  try {
    _check_combinations(r, {"1", "2", "3", "4", "5", "6", "9"});
    ADD_FAILURE() << "not refused";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), "incompatible_settings");
    EXPECT_STREQ(e.what(), "That effort is not available for this model.");
    EXPECT_EQ(e.fields(), (Json{{"key", "codex.effort"}, {"users", 2}}));
  }
  EXPECT_NO_THROW(_check_combinations(r, {"2", "3", "6"}));
  // The same effort required rather than a bot default is refused alike; an
  // effort only the installation or the product sets is not.
  Json required = record(111, {{"required", {{"codex.effort", "medium"}}}, {"users", {{"1", {{"codex.model", "gpt-bare"}}}}}});
  EXPECT_EQ(code_of([&] { _check_combinations(required, {"1"}); }), "incompatible_settings");
  Json unset = record(111, {{"users", {{"1", {{"codex.model", "gpt-bare"}}}}}});
  EXPECT_NO_THROW(_check_combinations(unset, {"1"}));
  observe({{"codex.effort", "xhigh"}});
  EXPECT_NO_THROW(_check_combinations(unset, {"1"}));
  // Other harnesses' efforts are not tested here.
  Json claude = record(111, {{"required", {{"claude.effort", "nonsense"}}}, {"users", {{"1", Json::object()}}}});
  EXPECT_NO_THROW(_check_combinations(claude, {"1"}));
}

TEST_F(Resolution, GrokIsReportedBeforeCodexAndTheActingMemberIsTested) {
  grok_catalog();
  const Json r = record(111, {{"defaults", {{"grok.effort", "xhigh"}, {"codex.effort", "nonexistent"}}},
                              {"users", {{"1", {{"grok.model", "grok-4.5"}}}}}});
  EXPECT_EQ(error_of([&] {
              try {
                _check_combinations(r, {"1"});
              } catch (const SettingsError& e) {
                EXPECT_EQ(e.fields()["key"], "grok.effort");
                throw;
              }
            }),
            "That effort is not available for this model.");
  // A member choosing a model whose menu lacks the bot's default effort is
  // among the people tested even with no grant and no personal layer yet.
  access(R"({"users": {}})");
  Json chosen = record(111, {{"defaults", {{"grok.effort", "xhigh"}}}, {"users", {{"42", {{"grok.model", "grok-4.5"}}}}}});
  Json before = record(111, {{"defaults", {{"grok.effort", "xhigh"}}}});
  EXPECT_EQ(_people_to_check("default", before, "42"), (std::vector<std::string>{"42"}));
  EXPECT_EQ(code_of([&] { _check_combinations(chosen, _people_to_check("default", chosen, "42")); }),
            "incompatible_settings");
  EXPECT_EQ(_affected_user_ids("default", record()), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace vardeko::bot_settings
