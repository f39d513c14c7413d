#include "vardeko/bot_settings_resolve.hpp"

#include <gtest/gtest.h>

#include "vardeko/bot_settings_resolution_test_support.hpp"
#include "vardeko/cli_catalog.hpp"
#include "vardeko/config_efforts.hpp"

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
  observe({{"harness", "opencode"}, {"claude.model", "sonnet"}, {"context.warn", false}, {"timeout.max-seconds", 900}});
  const Json r = layered();
  struct Case {
    const Json* record;
    std::optional<std::string> user;
    std::string key;
    Json value;
    std::string source;
  };
  for (const auto& c : std::vector<Case>{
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
       }) {
    auto [value, source] = _resolve(c.record, c.user, c.key);
    EXPECT_EQ(value, c.value) << c.key << " for " << c.user.value_or("(none)");
    EXPECT_EQ(source, c.source) << c.key << " for " << c.user.value_or("(none)");
  }
  fs::remove(state / "installation-observation.json");
  EXPECT_EQ(_resolve(nullptr, "5", "harness"), (Resolved{"claude", "product"}));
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

}  // namespace
}  // namespace vardeko::bot_settings
