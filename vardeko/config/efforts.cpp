#include "vardeko/config/efforts.hpp"

#include <algorithm>

#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/models.hpp"
#include "vardeko/config/providers.hpp"

namespace vardeko::config {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string harness_key(std::optional<std::string_view> harness) { return _lower(harness.value_or("")); }

}  // namespace

const std::vector<std::string>& VALID_EFFORTS() {
  static const std::vector<std::string> efforts{"low", "medium", "high", "xhigh", "max"};
  return efforts;
}

const std::vector<std::string>& VALID_CODEX_EFFORTS() {
  static const std::vector<std::string> efforts{"low", "medium", "high", "xhigh"};
  return efforts;
}

const std::vector<std::pair<std::string, std::string>>& EFFORT_ALIASES() {
  static const std::vector<std::pair<std::string, std::string>> aliases{
      {"l", "low"}, {"m", "medium"}, {"h", "high"}, {"xh", "xhigh"}, {"xx", "max"}};
  return aliases;
}

const std::set<std::string, std::less<>>& _ALL_EFFORT_TOKENS() {
  static const std::set<std::string, std::less<>> tokens = [] {
    std::set<std::string, std::less<>> all(VALID_EFFORTS().begin(), VALID_EFFORTS().end());
    all.insert(VALID_CODEX_EFFORTS().begin(), VALID_CODEX_EFFORTS().end());
    all.insert(VALID_ORV_EFFORTS().begin(), VALID_ORV_EFFORTS().end());
    all.insert(std::string(EFFORT_AUTO));
    for (const auto& alias : EFFORT_ALIASES()) all.insert(alias.first);
    return all;
  }();
  return tokens;
}

EffortSettings _make_effort_settings(const LoadContext& context) {
  // Aliases and "auto" are choices people make in chat, not installation
  // defaults, so they fall back like any other unknown value.
  EffortSettings s;
  s.AGENT_EFFORT = _env_word(context, "VARDEKO_EFFORT", "high");
  if (!contains(VALID_EFFORTS(), s.AGENT_EFFORT)) s.AGENT_EFFORT = "high";
  s.CODEX_EFFORT = _env_word(context, "VARDEKO_CODEX_EFFORT", "xhigh");
  if (!contains(VALID_CODEX_EFFORTS(), s.CODEX_EFFORT)) s.CODEX_EFFORT = "xhigh";
  return s;
}

HarnessTables _make_harness_tables(const LoadContext& context) {
  HarnessTables t;
  OpencodeSettings opencode = _make_opencode_settings(context);
  OrvGrokSettings orv = _make_orv_grok_settings(context);
  t._HARNESS_EFFORTS = {
      {"claude", VALID_EFFORTS()},
      {"opencode", opencode.VALID_OPENCODE_EFFORTS},
      {"orv", VALID_ORV_EFFORTS()},
  };
  t._HARNESS_MODELS = {
      {"claude", VALID_CLAUDE_MODELS()},
      {"opencode", opencode.VALID_OPENCODE_MODELS},
      {"orv", orv.VALID_ORV_MODELS},
  };
  return t;
}

std::string resolve_effort_token(std::optional<std::string_view> raw) {
  std::string token = _lower(_trim(raw.value_or("")));
  for (const auto& [alias, effort] : EFFORT_ALIASES()) {
    if (token == alias) return effort;
  }
  return token;
}

bool is_effort_token(std::optional<std::string_view> raw) {
  return _ALL_EFFORT_TOKENS().contains(resolve_effort_token(raw));
}

std::vector<std::string> valid_efforts_for_harness(std::optional<std::string_view> harness,
                                                   std::optional<std::string_view> model) {
  std::string name = harness_key(harness);
  // The grok and codex levels depend on the model and come from their catalogs.
  if (name == "grok") return grok_efforts_for_model(model);
  if (name == "codex") return codex_efforts_for_model(model);
  const auto& table = _HARNESS_EFFORTS();
  if (auto it = table.find(name); it != table.end()) return it->second;
  return VALID_EFFORTS();
}

std::vector<std::string> valid_models_for_harness(std::optional<std::string_view> harness) {
  std::string name = harness_key(harness);
  if (name == "grok" || name == "codex") return cli_catalog::listed_ids(name);
  const auto& table = _HARNESS_MODELS();
  if (auto it = table.find(name); it != table.end()) return it->second;
  return VALID_CLAUDE_MODELS();
}

bool is_valid_model_for_harness(std::optional<std::string_view> harness, std::string_view model) {
  std::string name = harness_key(harness);
  if (name == "grok" || name == "codex") return cli_catalog::resolve_model_token(name, model).has_value();
  if (contains(valid_models_for_harness(name), model)) return true;
  // orv also runs any OpenRouter model by its id.
  return name == "orv" && is_openrouter_model_id(model);
}

}  // namespace vardeko::config
