#include "vardeko/state/turns_model.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/efforts.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using bot_settings::resolution_testing::code_of;
using bot_settings::resolution_testing::SettingsWorld;
using Json = nlohmann::ordered_json;
using testing_support::write_file;

// A codex catalog with a model offering three levels, one offering none,
// and "gpt-a" as the tool's own default.
class CodexCatalog {
 public:
  CodexCatalog() {
    cli_catalog::CatalogView view;
    view.harness = "codex";
    view.ids = {"gpt-a", "gpt-empty"};
    view.default_model = "gpt-a";
    view.efforts = {{"gpt-a", {"low", "medium", "high"}}, {"gpt-empty", {}}};
    view.binary = "codex";
    view.source = "fixture";
    cli_catalog::install_override(view);
  }
  ~CodexCatalog() { cli_catalog::install_override(std::nullopt); }
};

class TurnModel : public ::testing::Test, protected SettingsWorld {
 protected:
  TurnModel() {
    for (const char* name : {"VARDEKO_CODEX_MODEL", "VARDEKO_GROK_MODEL"}) env.unset(name);
    bot();
  }
  Principal p{.user_id = 42LL};
  fs::path dir() const { return state / "profiles" / "default" / "users" / "42"; }
  std::string text(const fs::path& file) const { return platform::files::read_file(file); }
};

// --- Files and names -------------------------------------------------------------

TEST_F(TurnModel, FileNamesFollowTheNormalisedHarness) {
  struct Case {
    std::optional<std::string_view> harness;
    const char* model;
    const char* effort;
  };
  const std::vector<Case> cases{
      {std::nullopt, "model", "effort"},        {"", "model", "effort"},
      {"CLAUDE", "model", "effort"},            {"nonsense", "model", "effort"},
      {"GROK", "grok-model", "grok-effort"},    {"codex", "codex-model", "codex-effort"},
      {"opencode", "opencode-model", "opencode-effort"}, {"orv", "orv-model", "orv-effort"},
  };
  for (const auto& c : cases) {
    std::string label(c.harness.value_or("<none>"));
    EXPECT_EQ(_model_file(c.harness, &p), dir() / c.model) << label;
    EXPECT_EQ(_pinned_model_file(c.harness, &p), dir() / (std::string(c.model) + "-pinned")) << label;
    EXPECT_EQ(_effort_file(c.harness, nullptr), state / c.effort) << label;
    EXPECT_EQ(_pinned_effort_file(c.harness, nullptr), state / (std::string(c.effort) + "-pinned")) << label;
  }
}

// --- Model -----------------------------------------------------------------------

TEST_F(TurnModel, ClaudeConcreteThenAuto) {
  write_model("sonnet", "claude", &p);
  EXPECT_EQ(text(dir() / "model"), "sonnet");
  EXPECT_EQ(text(dir() / "model-pinned"), "sonnet");
  write_model("auto", "claude", &p);
  EXPECT_EQ(text(dir() / "model"), "auto");
  EXPECT_EQ(text(dir() / "model-pinned"), "sonnet") << "auto leaves the pinned model";
  EXPECT_EQ(current_model("claude", &p), "auto");
  EXPECT_EQ(shown_model("claude", &p), "auto");
  EXPECT_EQ(model_for_menu("claude", &p), "sonnet");
  EXPECT_EQ(effective_model("claude", &p, "haiku"), "haiku");
  for (std::optional<std::string_view> bad : {std::optional<std::string_view>{}, {""}, {"gpt-a"}, {"auto"}}) {
    EXPECT_EQ(effective_model("claude", &p, bad), "sonnet") << bad.value_or("<none>");
  }
  write_model("haiku", "claude", &p);
  EXPECT_EQ(effective_model("claude", &p, "sonnet"), "haiku") << "a concrete choice ignores the suggestion";
}

TEST_F(TurnModel, AutoWithoutPinOrSuggestionRunsTheDefault) {
  write_model("auto", "orv", &p);
  EXPECT_FALSE(fs::exists(_pinned_model_file("orv", &p))) << "auto never creates the pinned file";
  EXPECT_EQ(effective_model("orv", &p, "not-a-model"), _default_model("orv"));
  EXPECT_EQ(model_for_menu("orv", &p), _default_model("orv"));
}

TEST_F(TurnModel, FileReadingPerHarness) {
  struct Case {
    const char* harness;
    std::string file;  // "<none>": no file
    std::optional<std::string> read;
    std::string current;
  };
  CodexCatalog catalog;
  const std::vector<Case> cases{
      {"claude", " sonnet \n", "sonnet", "sonnet"},
      {"claude", "gpt-4", std::nullopt, _default_model("claude")},
      {"claude", "AUTO", std::nullopt, _default_model("claude")},
      {"claude", "<none>", std::nullopt, _default_model("claude")},
      {"opencode", "retired-model", std::nullopt, _default_model("opencode")},
      {"grok", "anything-at-all", "anything-at-all", "anything-at-all"},
      {"grok", "", "", _default_model("grok")},
      {"codex", "missing-from-catalog", "missing-from-catalog", "missing-from-catalog"},
      {"codex", "auto", "auto", "auto"},
      {"orv", "auto", "auto", "auto"},
  };
  for (const auto& c : cases) {
    fs::remove(_model_file(c.harness, &p));
    if (c.file != "<none>") write_file(_model_file(c.harness, &p), c.file);
    EXPECT_EQ(read_model(c.harness, &p), c.read) << c.harness << " " << c.file;
    EXPECT_EQ(current_model(c.harness, &p), c.current) << c.harness << " " << c.file;
    if (c.file != "<none>") {
      EXPECT_EQ(text(_model_file(c.harness, &p)), c.file) << "reading never rewrites";
    }
  }
}

TEST_F(TurnModel, PinnedModelMustStillBeValid) {
  write_file(_pinned_model_file("claude", &p), "retired");
  EXPECT_EQ(read_pinned_model("claude", &p), std::nullopt);
  write_file(_pinned_model_file("claude", &p), " opus\n");
  EXPECT_EQ(read_pinned_model("claude", &p), "opus");
}

TEST_F(TurnModel, CodexMenuModelFromTheCatalog) {
  CodexCatalog catalog;
  EXPECT_EQ(model_for_menu("codex", &p), "gpt-a") << "no choice: the tool's unconfigured model";
  EXPECT_EQ(shown_model("codex", &p), "gpt-a");
  write_file(_pinned_model_file("codex", &p), "gpt-empty");
  EXPECT_EQ(model_for_menu("codex", &p), "gpt-a") << "the pinned model is not read without auto";
  write_model("auto", "codex", &p);
  EXPECT_EQ(model_for_menu("codex", &p), "gpt-empty");
  EXPECT_EQ(shown_model("codex", &p), "gpt-empty");
  EXPECT_EQ(current_model("codex", &p), "auto");
  write_model("gpt-a", "codex", &p);
  EXPECT_EQ(model_for_menu("codex", &p), "gpt-a");
  EXPECT_EQ(shown_model("codex", &p), "gpt-a");
}

TEST_F(TurnModel, CodexMenuModelFallsBackOnTheEnvironmentThenTheDefault) {
  cli_catalog::CatalogView view;
  view.harness = "codex";
  view.ids = {"gpt-a"};
  view.source = "fixture";
  cli_catalog::install_override(view);
  std::string expected = cli_catalog::unconfigured_model("codex").value_or(_default_model("codex"));
  EXPECT_EQ(model_for_menu("codex", &p), expected);
  cli_catalog::install_override(std::nullopt);
}

// --- Effort on files -------------------------------------------------------------

TEST_F(TurnModel, EffortWithoutPrincipalUsesTheStateFolderItself) {
  write_effort("high", "codex");
  EXPECT_EQ(text(state / "codex-effort"), "high");
  EXPECT_EQ(text(state / "codex-effort-pinned"), "high");
}

TEST_F(TurnModel, ReadEffortTable) {
  struct Case {
    std::string file;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases{
      {" high\n", "high"}, {"AUTO", std::nullopt}, {"", std::nullopt}, {"minimal", std::nullopt},
      {"auto", "auto"},    {"max", "max"},
  };
  for (const auto& c : cases) {
    write_file(_effort_file("claude", &p), c.file);
    EXPECT_EQ(read_effort("claude", &p), c.read) << c.file;
    EXPECT_EQ(current_effort("claude", &p), c.read.value_or(_default_effort("claude"))) << c.file;
    EXPECT_EQ(text(_effort_file("claude", &p)), c.file) << "reading never rewrites";
  }
  write_file(_effort_file("claude", &p), "  \tmedium ");
  EXPECT_EQ(stored_effort_text("claude", &p), "medium");
  write_file(_effort_file("claude", &p), "   ");
  EXPECT_EQ(stored_effort_text("claude", &p), std::nullopt);
  write_file(_effort_file("claude", &p), "turbo");
  EXPECT_EQ(stored_effort_text("claude", &p), "turbo") << "no test against the menu";
}

TEST_F(TurnModel, AutoAndClearLeaveThePinnedEffort) {
  write_effort("max", "claude", &p);
  write_effort("auto", "claude", &p);
  EXPECT_EQ(text(_effort_file("claude", &p)), "auto");
  EXPECT_EQ(text(_pinned_effort_file("claude", &p)), "max");
  EXPECT_EQ(read_pinned_effort("claude", &p), "max");
  clear_effort("claude", &p);
  EXPECT_FALSE(fs::exists(_effort_file("claude", &p)));
  EXPECT_EQ(text(_pinned_effort_file("claude", &p)), "max");
  EXPECT_NO_THROW(clear_effort("claude", &p)) << "a missing file is no error";
}

TEST_F(TurnModel, EffectiveEffortForAuto) {
  write_effort("auto", "orv", &p);
  EXPECT_EQ(effective_effort("orv", &p, "high"), "high");
  EXPECT_EQ(effective_effort("orv", &p, "xhigh"), _default_effort("orv")) << "not on orv's menu";
  write_file(_pinned_effort_file("orv", &p), "low");
  EXPECT_EQ(effective_effort("orv", &p), "low");
  EXPECT_EQ(effective_effort("orv", &p, "turbo"), "low");
  write_file(_pinned_effort_file("orv", &p), "xhigh");
  EXPECT_EQ(effective_effort("orv", &p), _default_effort("orv")) << "a pinned level off the menu is passed over";
}

TEST_F(TurnModel, EffectiveEffortForADialOffTheMenu) {
  // Through the store, a saved level stays the dial although the menu lacks it.
  observe();
  // The store's product layer names a model this catalog lacks, so the
  // person's model is set alongside.
  put_settings(record(111, {{"users", {{"42", {{"codex.effort", "xhigh"}, {"codex.model", "three"}}}}}}));
  cli_catalog::CatalogView view;
  view.harness = "codex";
  view.ids = {"three", "two"};
  view.default_model = "three";
  view.efforts = {{"three", {"low", "medium", "high"}}, {"two", {"low", "high"}}};
  view.source = "fixture";
  cli_catalog::install_override(view);
  EXPECT_EQ(current_effort("codex", &p), "xhigh");
  EXPECT_EQ(effective_effort("codex", &p), "medium");
  put_settings(record(111, {{"users", {{"42", {{"codex.effort", "xhigh"}, {"codex.model", "two"}}}}}}));
  EXPECT_EQ(effective_effort("codex", &p), "low");
  // With no model of the person's own, the product's model in force is one
  // the catalog cannot resolve: the turn hands no effort.
  put_settings(record(111, {{"users", {{"42", {{"codex.effort", "xhigh"}}}}}}));
  EXPECT_EQ(current_effort("codex", &p), "xhigh");
  EXPECT_EQ(effective_effort("codex", &p), "");
  cli_catalog::install_override(std::nullopt);
}

TEST_F(TurnModel, CodexModelWithoutAnEffortMenu) {
  CodexCatalog catalog;
  write_model("gpt-empty", "codex", &p);
  for (const char* saved : {"high", "auto", "low"}) {
    write_effort(saved, "codex", &p);
    EXPECT_EQ(current_effort("codex", &p), "") << saved;
    EXPECT_EQ(effective_effort("codex", &p, "high"), "") << saved;
  }
}

TEST_F(TurnModel, CodexModelTheCatalogCannotResolve) {
  CodexCatalog catalog;
  write_model("gone-model", "codex", &p);
  EXPECT_TRUE(config::valid_efforts_for_harness("codex", model_for_menu("codex", &p)).empty());
  write_file(_effort_file("codex", &p), "high");
  EXPECT_EQ(current_effort("codex", &p), "");
  EXPECT_EQ(effective_effort("codex", &p), "");
  write_file(_effort_file("codex", &p), "auto");
  EXPECT_EQ(current_effort("codex", &p), "auto");
  EXPECT_EQ(effective_effort("codex", &p), "medium");
}

TEST_F(TurnModel, CodexEffortFollowsTheMenuModel) {
  CodexCatalog catalog;
  write_file(_effort_file("codex", &p), "high");
  EXPECT_EQ(current_effort("codex", &p), "high");
  write_file(_effort_file("codex", &p), "xhigh");
  EXPECT_EQ(read_effort("codex", &p), std::nullopt) << "off gpt-a's menu";
  EXPECT_EQ(current_effort("codex", &p), "medium") << "the configured default is off the menu too";
}

TEST_F(TurnModel, AlreadyChosenWithoutTheStore) {
  EXPECT_TRUE(effort_already_chosen(_default_effort("claude"), "claude", &p)) << "the default counts";
  write_effort("low", "claude", &p);
  EXPECT_TRUE(effort_already_chosen("low", "claude", &p));
  EXPECT_FALSE(effort_already_chosen("high", "claude", &p));
}

// --- Effort and model through the store ------------------------------------------

TEST_F(TurnModel, StoreInForce) {
  observe();
  put_settings(record(111, {{"defaults", {{"claude.effort", "high"}}}}));
  write_file(_effort_file("claude", &p), "max");
  write_effort("low", "claude", &p);
  EXPECT_EQ(stored()["users"]["42"]["claude.effort"], "low");
  EXPECT_EQ(text(_pinned_effort_file("claude", &p)), "low");
  EXPECT_EQ(text(_effort_file("claude", &p)), "max") << "the effort file is not touched";
  EXPECT_EQ(read_effort("claude", &p), "low");
  EXPECT_TRUE(effort_already_chosen("low", "claude", &p));
  EXPECT_FALSE(effort_already_chosen("high", "claude", &p));

  clear_effort("claude", &p);
  EXPECT_FALSE(stored()["users"].value("42", Json::object()).contains("claude.effort"));
  EXPECT_TRUE(fs::exists(_effort_file("claude", &p)));
  EXPECT_TRUE(fs::exists(_pinned_effort_file("claude", &p)));
  EXPECT_EQ(current_effort("claude", &p), "high") << "the bot's default";
  EXPECT_FALSE(effort_already_chosen("high", "claude", &p)) << "a default equal to the level is no own choice";

  Json r = stored();
  r["required"]["claude.effort"] = "high";
  put_settings(r);
  EXPECT_FALSE(effort_already_chosen("high", "claude", &p)) << "nor is a required one";
  EXPECT_EQ(code_of([&] { write_effort("low", "claude", &p); }), "forbidden");
  EXPECT_EQ(text(_pinned_effort_file("claude", &p)), "low") << "a refused change pins nothing";
}

TEST_F(TurnModel, StoreValueInForceReplacesTheConfiguredDefault) {
  put_settings(record(111, {{"defaults", {{"orv.effort", "max"}}}}));
  EXPECT_EQ(read_effort("orv", &p), "max") << "a bot default is an explicit value";
  put_settings(record());
  EXPECT_EQ(read_effort("orv", &p), std::nullopt) << "the product value is no one's choice";
  EXPECT_EQ(current_effort("orv", &p), _default_effort("orv"));
}

TEST_F(TurnModel, ModelThroughTheStorePinsTheFileToo) {
  observe();
  write_model("haiku", "claude", &p);
  EXPECT_EQ(stored()["users"]["42"]["claude.model"], "haiku");
  EXPECT_FALSE(fs::exists(_model_file("claude", &p)));
  EXPECT_EQ(text(_pinned_model_file("claude", &p)), "haiku");
  write_model("auto", "claude", &p);
  EXPECT_EQ(read_model("claude", &p), "auto");
  EXPECT_EQ(text(_pinned_model_file("claude", &p)), "haiku");
  EXPECT_EQ(model_for_menu("claude", &p), "haiku");
}

}  // namespace
}  // namespace vardeko::state
