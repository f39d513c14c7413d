#include "vardeko/config/providers.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/lane.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace {
using Route = std::pair<std::string, std::string>;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::optional<std::string_view> opt(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// A private state folder and secret store, so that the lanes of this machine
// never decide a route; each test chooses the lane it wants.
class LaneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (tmp_ / "secrets").string());
    env_.unset("VARDEKO_OPENROUTER_API_KEY").unset("OPENROUTER_API_KEY");
  }

  void product_lane() { testing_support::write_file(tmp_ / "secrets" / "vardeko-api-key", "product-key\n"); }
  void openrouter_lane() {
    testing_support::write_file(state_paths().VARDEKO_CREDENTIAL_FILE, "openrouter");
    env_.set("OPENROUTER_API_KEY", "or-key");
  }

  testing_support::StateFolder folder_{"test"};
  const TempDir& tmp_ = folder_.tmp;
  ScopedEnv env_;
};

TEST(ProviderTable, RowsAndTheirOpenRouterForms) {
  const std::pair<std::string, std::string> forms[] = {
      {"openrouter", "z-ai/glm-5.2"},
      {"openai", "openai/gpt-5.6-luna"},
      {"anthropic", "anthropic/claude-sonnet-4.6"},
      {"grok", "x-ai/grok-4.6"},
      {"google", "google/gemini-2.5-flash"},
      {"zai", "z-ai/glm-5.3"},
      {"kimi", "moonshotai/kimi-k2"},
      {"mistral", "mistralai/mistral-large"},
      {"deepseek", "deepseek/deepseek-chat"},
      {"together", "meta-llama/llama-3.3-70b-instruct"},
      {"groq", "meta-llama/llama-3.3-70b-instruct:nitro"},
      {"fireworks", "meta-llama/llama-3.3-70b-instruct"},
      {"qwen", "qwen/qwen-2.5-72b-instruct"},
  };
  std::vector<std::string> slugs;
  for (const auto& [slug, form] : forms) {
    slugs.push_back(slug);
    EXPECT_EQ(PROVIDER_SPECS().at(slug).openrouter_form(), form) << slug;
  }
  EXPECT_EQ(VALID_PROVIDERS(), slugs);
  std::vector<std::string> iterated;
  for (const ProviderSpec& row : PROVIDER_SPECS()) iterated.push_back(row.slug);
  EXPECT_EQ(iterated, slugs);
  EXPECT_EQ(PROVIDER_SPECS().at("openrouter").vendor, "");
  EXPECT_EQ(PROVIDER_SPECS().at("groq").opencode_model, "groq/llama-3.3-70b-versatile");
  EXPECT_EQ(PROVIDER_SPECS().find("azure"), nullptr);
  EXPECT_THROW(PROVIDER_SPECS().at("azure"), std::out_of_range);
}

TEST(ProviderTable, OpenRouterFormOfARow) {
  ProviderSpec native{.slug = "x", .orv_native = "anthropic", .orv_model = "m", .opencode_model = "o"};
  EXPECT_EQ(native.openrouter_form(), "");
  ProviderSpec routed{.slug = "x", .orv_native = "openrouter", .orv_model = "v/m", .opencode_model = "o"};
  EXPECT_EQ(routed.openrouter_form(), "v/m");
  ProviderSpec both{.slug = "x",
                    .orv_native = "openrouter",
                    .orv_model = "v/m",
                    .opencode_model = "o",
                    .openrouter_model = "v/other"};
  EXPECT_EQ(both.openrouter_form(), "v/other");
  EXPECT_EQ(routed, (ProviderSpec{.slug = "x", .orv_native = "openrouter", .orv_model = "v/m", .opencode_model = "o"}));
  EXPECT_NE(routed, both);
}

TEST(ProviderWords, NormalizeProvider) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},      {"", std::nullopt},        {"   ", std::nullopt},
      {" OpenRouter ", "openrouter"},    {"Z.AI", "zai"},           {"z-ai", "zai"},
      {"x-ai", "grok"},                  {"xai", "grok"},           {"gemini", "google"},
      {"moonshotai", "kimi"},            {"moonshot", "kimi"},      {"Off", std::nullopt},
      {"NONE", std::nullopt},            {"default", std::nullopt}, {"clear", std::nullopt},
      {"azure", std::nullopt},           {"openrouter/x-ai", std::nullopt},
      {"Anthropic", "anthropic"},
  };
  for (const auto& [raw, slug] : cases) EXPECT_EQ(normalize_provider(opt(raw)), slug) << raw.value_or("<none>");
}

TEST(ProviderWords, ClearWordsAndProviderHarnesses) {
  EXPECT_TRUE(is_provider_clear("  Off "));
  EXPECT_TRUE(is_provider_clear("DEFAULT"));
  EXPECT_FALSE(is_provider_clear(std::nullopt));
  EXPECT_FALSE(is_provider_clear(""));
  EXPECT_FALSE(is_provider_clear("openrouter"));
  EXPECT_TRUE(harness_has_provider("orv"));
  EXPECT_TRUE(harness_has_provider("opencode"));
  EXPECT_FALSE(harness_has_provider("claude"));
  EXPECT_FALSE(harness_has_provider("ORV"));
  EXPECT_FALSE(harness_has_provider(" orv"));
}

TEST(OpenRouterIds, Shapes) {
  ScopedLoadContext load(LoadContext{});
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"anthropic/claude-sonnet-4.6", true},
      {"~anthropic/claude-sonnet-4.6", true},
      {"meta-llama/llama-3.3-70b-instruct:nitro", true},
      {"meta-llama/llama-3.3-70b-instruct:", false},
      {"  x-ai/grok-4.6 ", true},
      {"X-AI/Grok-4.6", false},
      {"sonnet", false},
      {"a/b/c", false},
      {"-vendor/model", false},
      {"vendor/-model", false},
      {"openrouter:x-ai/grok-4.6", false},
      {"~~a/b", false},
      {"a /b", false},
      {"a/b:c:d", false},
      {"/model", false},
      {"vendor/", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(is_openrouter_model_id(opt(value)), expected) << value.value_or("<none>");
  }
}

TEST(OpenRouterIds, AnOrvAliasIsNeverAnId) {
  LoadContext context;
  context.env["VARDEKO_ORV_MODELS"] = "team/fast=openrouter:google/gemini-2.5-flash";
  ScopedLoadContext load(context);
  EXPECT_FALSE(is_openrouter_model_id("team/fast"));
  EXPECT_FALSE(is_openrouter_model_id(" team/fast "));
  EXPECT_TRUE(is_openrouter_model_id("team/slow"));
}

// The scanner that decides the id shape must agree with the pattern it stands for.
TEST(OpenRouterIds, ScannerAgreesWithThePattern) {
  ScopedLoadContext load(LoadContext{});
  const std::regex pattern{std::string(OPENROUTER_MODEL_ID_RE)};
  const std::string samples[] = {
      "a/b",      "~a/b",     "a/b:c",  "a/b:",     "a:b/c",  "a/b/c", "a.b_c-d/e.f_g-h:i.j_k-l", "A/b",
      "a/B",      "a/b:C",    "~/b",    "a/~b",     "~",      "/",     "a//b",                   "a/b::c",
      "0/9",      ".a/b",     "a/.b",   "a./b.",    "a/b:-",  "ä/b",   "a/b c",                  "a/b\n",
      "_a/b",     "a_/b_:_",  "~0/0:0", "a/b:c/d",  "",       "a",     "a-/-b",                  "a/b-:x",
  };
  for (const std::string& sample : samples) {
    std::string trimmed = _trim(sample);
    bool expected = !trimmed.empty() && std::regex_match(trimmed, pattern);
    EXPECT_EQ(is_openrouter_model_id(sample), expected) << "'" << sample << "'";
  }
}

TEST(OpenRouterIds, LongTokensAreDecidedWithoutTrouble) {
  ScopedLoadContext load(LoadContext{});
  std::string long_id = "vendor/" + std::string(200000, 'a');
  EXPECT_TRUE(is_openrouter_model_id(long_id));
  EXPECT_FALSE(is_openrouter_model_id(long_id + "/"));
}

TEST_F(LaneFixture, OpenRouterFormWithoutAProvider) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"sonnet", "anthropic/claude-sonnet-4.6"},
      {"opus", "anthropic/claude-opus-4.7"},
      {"openai-gpt", "openai/gpt-5.6-luna"},
      {"openrouter-sonnet", "anthropic/claude-sonnet-4.6"},
      {"vardeko-flash", "google/gemini-2.5-flash-lite"},
      {"x-ai/grok-4.6", "x-ai/grok-4.6"},
      {"claude-sonnet-4-6", std::nullopt},
      {"Sonnet", std::nullopt},
      {"openrouter:vendor/model", "vendor/model"},
  };
  for (const auto& [alias, form] : cases) {
    EXPECT_EQ(openrouter_form(alias), form) << alias;
    EXPECT_EQ(openrouter_form(alias, "azure"), form) << alias;  // names nothing
    EXPECT_EQ(openrouter_form(alias, "off"), form) << alias;    // clear word
  }
}

TEST_F(LaneFixture, OpenRouterFormWithAProvider) {
  struct Case {
    std::string alias;
    std::string provider;
    std::optional<std::string> form;
  };
  const Case cases[] = {
      {"sonnet", "anthropic", "anthropic/claude-sonnet-4.6"},
      {"opus", "Anthropic", "anthropic/claude-opus-4.7"},
      {"sonnet", "zai", "z-ai/glm-5.3"},
      {"x-ai/grok-4.6", "openrouter", "x-ai/grok-4.6"},
      {"claude-sonnet-4-6", "openrouter", "z-ai/glm-5.2"},
      {"X-AI/Grok-4.6", "grok", "x-ai/grok-4.6"},
      {"x-ai/grok-5", "xai", "x-ai/grok-5"},
      {"meta-llama/llama-3.3-70b-instruct", "groq", "meta-llama/llama-3.3-70b-instruct"},
      {"sonnet", "groq", "meta-llama/llama-3.3-70b-instruct:nitro"},
  };
  for (const auto& c : cases) EXPECT_EQ(openrouter_form(c.alias, c.provider), c.form) << c.alias << " / " << c.provider;
}

TEST_F(LaneFixture, RunTargetWithoutALane) {
  ASSERT_FALSE(vardeko_lane_active());
  ASSERT_FALSE(vardeko_openrouter_lane_active());
  struct Case {
    std::string alias;
    std::optional<std::string> provider;
    Route route;
  };
  const Case cases[] = {
      {"sonnet", std::nullopt, {"anthropic", "claude-sonnet-4-6"}},
      {"anthropic/claude-opus-4.7", std::nullopt, {"openrouter", "anthropic/claude-opus-4.7"}},
      {"vardeko-flash", std::nullopt, {"openrouter", "google/gemini-2.5-flash-lite"}},
      {"some-model", std::nullopt, {"anthropic", "some-model"}},
      {"whatever", "anthropic", {"anthropic", "claude-sonnet-4-6"}},
      {"anthropic/claude-opus-4.7", "anthropic", {"anthropic", "claude-sonnet-4-6"}},
      {"whatever", "openai", {"openai", "gpt-5.6-luna"}},
      {"z-ai/glm-5.3", "zai", {"openrouter", "z-ai/glm-5.3"}},
      {"sonnet", "zai", {"openrouter", "z-ai/glm-5.3"}},
      {"anthropic/claude-opus-4.7", "zai", {"openrouter", "z-ai/glm-5.3"}},
      {"opus", "openrouter", {"openrouter", "z-ai/glm-5.2"}},
      {"anthropic/claude-opus-4.7", "openrouter", {"openrouter", "anthropic/claude-opus-4.7"}},
      {"meta-llama/llama-3.3-70b-instruct:nitro", "groq", {"openrouter", "meta-llama/llama-3.3-70b-instruct:nitro"}},
      {"sonnet", "off", {"anthropic", "claude-sonnet-4-6"}},
      {"sonnet", "azure", {"anthropic", "claude-sonnet-4-6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orv_run_target(c.alias, opt(c.provider)), c.route) << c.alias << " / " << c.provider.value_or("<none>");
  }
}

TEST_F(LaneFixture, RunTargetOnTheProductLane) {
  product_lane();
  ASSERT_TRUE(vardeko_lane_active());
  EXPECT_EQ(orv_run_target("sonnet"), (Route{"vadavuru", "anthropic/claude-sonnet-4.6"}));
  EXPECT_EQ(orv_run_target("claude-sonnet-4-6"), (Route{"vadavuru", "anthropic/claude-sonnet-5"}));
  EXPECT_EQ(orv_run_target("x-ai/grok-4.6"), (Route{"vadavuru", "x-ai/grok-4.6"}));
  // A provider narrows the lane's model but never leaves the lane.
  EXPECT_EQ(orv_run_target("opus", "anthropic"), (Route{"vadavuru", "anthropic/claude-opus-4.7"}));
  EXPECT_EQ(orv_run_target("x-ai/grok-4.6", "anthropic"), (Route{"vadavuru", "anthropic/claude-sonnet-4.6"}));
  EXPECT_EQ(orv_run_target("whatever", "anthropic"), (Route{"vadavuru", "anthropic/claude-sonnet-4.6"}));
}

TEST_F(LaneFixture, ProductLaneModelComesFromItsSetting) {
  product_lane();
  ScopedLoadContext load(folder_.context({{"VARDEKO_LANE_MODEL", "google/gemini-x"}}));
  EXPECT_EQ(orv_run_target("claude-sonnet-4-6"), (Route{"vadavuru", "google/gemini-x"}));
}

TEST_F(LaneFixture, RunTargetOnTheOpenRouterLane) {
  openrouter_lane();
  ASSERT_FALSE(vardeko_lane_active());
  ASSERT_TRUE(vardeko_openrouter_lane_active());
  EXPECT_EQ(orv_run_target("opus"), (Route{"openrouter", "anthropic/claude-opus-4.7"}));
  EXPECT_EQ(orv_run_target("claude-sonnet-4-6"), (Route{"openrouter", "anthropic/claude-sonnet-4.6"}));
  EXPECT_EQ(orv_run_target("sonnet", "zai"), (Route{"openrouter", "z-ai/glm-5.3"}));
  EXPECT_EQ(orv_run_target("whatever", "openai"), (Route{"openrouter", "openai/gpt-5.6-luna"}));
}

TEST_F(LaneFixture, LaneSwitchAppliesFromTheNextRun) {
  EXPECT_EQ(orv_run_target("opus"), (Route{"anthropic", "claude-opus-4-7"}));
  openrouter_lane();
  EXPECT_EQ(orv_run_target("opus"), (Route{"openrouter", "anthropic/claude-opus-4.7"}));
  ASSERT_TRUE(set_vardeko_credential("credits"));
  product_lane();
  EXPECT_EQ(orv_run_target("opus"), (Route{"vadavuru", "anthropic/claude-opus-4.7"}));
}

TEST(ProviderSettings, FromTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> orv_provider, opencode_provider;
    std::string effort, mode;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, "medium", "bypass"},
      {{{"VARDEKO_ORV_PROVIDER", "Z.AI"}, {"VARDEKO_OPENCODE_PROVIDER", " Gemini "}}, "zai", "google", "medium",
       "bypass"},
      {{{"VARDEKO_ORV_PROVIDER", "off"}, {"VARDEKO_OPENCODE_PROVIDER", "azure"}}, std::nullopt, std::nullopt,
       "medium", "bypass"},
      {{{"VARDEKO_ORV_EFFORT", "HIGH"}, {"VARDEKO_ORV_PERMISSION_MODE", "Ask"}}, std::nullopt, std::nullopt, "high",
       "ask"},
      {{{"VARDEKO_ORV_EFFORT", " high"}, {"VARDEKO_ORV_PERMISSION_MODE", "yolo"}}, std::nullopt, std::nullopt,
       "medium", "bypass"},
      {{{"VARDEKO_ORV_EFFORT", "xhigh"}, {"VARDEKO_ORV_PERMISSION_MODE", "DEFAULT"}}, std::nullopt, std::nullopt,
       "medium", "default"},
      {{{"VARDEKO_ORV_EFFORT", ""}, {"VARDEKO_ORV_PERMISSION_MODE", ""}}, std::nullopt, std::nullopt, "medium",
       "bypass"},
      {{{"VARDEKO_ORV_EFFORT", "OFF"}}, std::nullopt, std::nullopt, "off", "bypass"},
  };
  for (const auto& c : cases) {
    LoadContext context;
    for (const auto& [name, value] : c.env) context.env[name] = value;
    ScopedLoadContext load(context);
    EXPECT_EQ(ORV_PROVIDER(), c.orv_provider);
    EXPECT_EQ(OPENCODE_PROVIDER(), c.opencode_provider);
    EXPECT_EQ(ORV_EFFORT(), c.effort);
    EXPECT_EQ(ORV_PERMISSION_MODE(), c.mode);
  }
  EXPECT_EQ(VALID_ORV_EFFORTS(), (std::vector<std::string>{"off", "low", "medium", "high", "max"}));
}

}  // namespace
}  // namespace vardeko::config
