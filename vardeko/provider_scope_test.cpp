#include "vardeko/provider_scope.hpp"

#include <gtest/gtest.h>

#include "vardeko/config/core.hpp"

namespace vardeko::provider_scope {
namespace {

std::optional<std::string_view> opt(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

TEST(ProviderScope, VendorOfAProvider) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},           {"off", std::nullopt},
      {"azure", std::nullopt},      {"  XAI ", "x-ai"},           {"openrouter", std::nullopt},
      {"fireworks", "meta-llama"},  {"anthropic", "anthropic"},   {"moonshot", "moonshotai"},
  };
  for (const auto& [slug, vendor] : cases) EXPECT_EQ(provider_vendor(opt(slug)), vendor) << slug.value_or("<none>");
}

TEST(ProviderScope, ModelInScope) {
  config::ScopedLoadContext load(config::LoadContext{});
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> slug;
    bool in_scope;
  };
  const Case cases[] = {
      // Without a provider, or under one that serves everything, all is in scope.
      {"", std::nullopt, true},
      {"   ", "openrouter", true},
      {"anything", "azure", true},
      {"anything", "off", true},
      {std::nullopt, std::nullopt, true},
      {"", "anthropic", false},
      {"   ", "anthropic", false},
      {std::nullopt, "anthropic", false},
      {"Anthropic/Claude-Opus-4.7", "anthropic", true},
      {"  anthropic/claude-opus-4.7  ", "ANTHROPIC", true},
      {"sonnet", "anthropic", true},
      {"SONNET", "anthropic", true},
      {"sonnet", "grok", false},
      {"openrouter-sonnet", "anthropic", true},
      {"openai-gpt", "openai", true},
      {"vardeko-flash", "gemini", true},
      {"claude-sonnet-4-6", "anthropic", false},
      {"x-ai/grok-4.6", "together", false},
      {"x-ai/grok-4.6", "x-ai", true},
      {"meta-llama/llama-3.3-70b-instruct", "groq", true},
      {"z-ai/glm-5.3", "zai", true},
      {"anthropic", "anthropic", false},
      {"anthropic-x/model", "anthropic", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_in_scope(opt(c.model), opt(c.slug)), c.in_scope)
        << "'" << c.model.value_or("<none>") << "' / " << c.slug.value_or("<none>");
  }
}

TEST(ProviderScope, ScopeFollowsConfiguredOrvAliases) {
  config::LoadContext context;
  context.env["VARDEKO_ORV_MODELS"] = "kimi-fast=openrouter:moonshotai/kimi-k2-fast,own=anthropic:claude-x";
  config::ScopedLoadContext load(context);
  EXPECT_TRUE(model_in_scope("kimi-fast", "kimi"));
  EXPECT_FALSE(model_in_scope("kimi-fast", "anthropic"));
  // Its target is Anthropic's own id, which has no OpenRouter form.
  EXPECT_FALSE(model_in_scope("own", "anthropic"));
  EXPECT_EQ(_alias_openrouter_form("kimi-fast"), "moonshotai/kimi-k2-fast");
}

}  // namespace
}  // namespace vardeko::provider_scope
