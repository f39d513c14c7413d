#include "vardeko/config/providers.hpp"

#include <algorithm>
#include <stdexcept>

#include "vardeko/config/lane.hpp"
#include "vardeko/config/models.hpp"
#include "vardeko/provider_scope.hpp"

namespace vardeko::config {

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool id_lead(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One vendor or model part at `pos`: a letter or digit, then id characters.
bool take_part(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || !id_lead(text[pos])) return false;
  ++pos;
  while (pos < text.size() && id_char(text[pos])) ++pos;
  return true;
}

// Whole-text match of OPENROUTER_MODEL_ID_RE. Written out because the
// pattern's parts never overlap (neither "/" nor ":" is an id character), so a
// single left-to-right scan decides it, in linear time on any input.
bool matches_openrouter_id(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '~') ++pos;
  if (!take_part(text, pos)) return false;
  if (pos >= text.size() || text[pos] != '/') return false;
  ++pos;
  if (!take_part(text, pos)) return false;
  if (pos == text.size()) return true;
  if (text[pos] != ':') return false;
  ++pos;
  std::size_t variant = pos;
  while (pos < text.size() && id_char(text[pos])) ++pos;
  return pos > variant && pos == text.size();
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// --- the table ------------------------------------------------------------------

std::string ProviderSpec::openrouter_form() const {
  if (!openrouter_model.empty()) return openrouter_model;
  if (orv_native == "openrouter") return orv_model;
  return "";
}

const ProviderSpec* ProviderTable::find(std::string_view slug) const {
  for (const ProviderSpec& row : rows_) {
    if (row.slug == slug) return &row;
  }
  return nullptr;
}

const ProviderSpec& ProviderTable::at(std::string_view slug) const {
  if (const ProviderSpec* row = find(slug)) return *row;
  throw std::out_of_range(std::string(slug));
}

const std::vector<ProviderSpec>& _PROVIDER_SPECS() {
  static const std::vector<ProviderSpec> rows{
      {"openrouter", "openrouter", "z-ai/glm-5.2", "openrouter/z-ai/glm-5.2", "", ""},
      {"openai", "openai", "gpt-5.6-luna", "openai/gpt-5.6-luna", "openai/gpt-5.6-luna", "openai"},
      {"anthropic", "anthropic", "claude-sonnet-4-6", "anthropic/claude-sonnet-4-6", "anthropic/claude-sonnet-4.6",
       "anthropic"},
      {"grok", "openrouter", "x-ai/grok-4.6", "openrouter/x-ai/grok-4.6", "", "x-ai"},
      {"google", "openrouter", "google/gemini-2.5-flash", "google/gemini-2.5-flash", "", "google"},
      {"zai", "openrouter", "z-ai/glm-5.3", "zai-coding-plan/glm-5.3", "", "z-ai"},
      {"kimi", "openrouter", "moonshotai/kimi-k2", "openrouter/moonshotai/kimi-k2", "", "moonshotai"},
      {"mistral", "openrouter", "mistralai/mistral-large", "openrouter/mistralai/mistral-large", "", "mistralai"},
      {"deepseek", "openrouter", "deepseek/deepseek-chat", "openrouter/deepseek/deepseek-chat", "", "deepseek"},
      {"together", "openrouter", "meta-llama/llama-3.3-70b-instruct", "openrouter/meta-llama/llama-3.3-70b-instruct",
       "", "meta-llama"},
      {"groq", "openrouter", "meta-llama/llama-3.3-70b-instruct:nitro", "groq/llama-3.3-70b-versatile", "",
       "meta-llama"},
      {"fireworks", "openrouter", "meta-llama/llama-3.3-70b-instruct",
       "openrouter/meta-llama/llama-3.3-70b-instruct", "", "meta-llama"},
      {"qwen", "openrouter", "qwen/qwen-2.5-72b-instruct", "openrouter/qwen/qwen-2.5-72b-instruct", "", "qwen"},
  };
  return rows;
}

const ProviderTable& PROVIDER_SPECS() {
  static const ProviderTable table(_PROVIDER_SPECS());
  return table;
}

const std::vector<std::string>& VALID_PROVIDERS() {
  static const std::vector<std::string> slugs = [] {
    std::vector<std::string> out;
    for (const ProviderSpec& row : _PROVIDER_SPECS()) out.push_back(row.slug);
    return out;
  }();
  return slugs;
}

const std::vector<std::string>& PROVIDER_HARNESSES() {
  static const std::vector<std::string> harnesses{"orv", "opencode"};
  return harnesses;
}

const std::set<std::string, std::less<>>& _PROVIDER_CLEAR() {
  static const std::set<std::string, std::less<>> words{"none", "off", "clear", "default"};
  return words;
}

const std::map<std::string, std::string, std::less<>>& _PROVIDER_ALIASES() {
  static const std::map<std::string, std::string, std::less<>> aliases{
      {"z.ai", "zai"},       {"z-ai", "zai"},        {"xai", "grok"},      {"x-ai", "grok"},
      {"moonshot", "kimi"},  {"moonshotai", "kimi"}, {"gemini", "google"},
  };
  return aliases;
}

const std::map<std::string, std::string, std::less<>>& _ALIAS_OPENROUTER_FORM() {
  static const std::map<std::string, std::string, std::less<>> forms{
      {"sonnet", "anthropic/claude-sonnet-4.6"},
      {"opus", "anthropic/claude-opus-4.7"},
      {"haiku", "anthropic/claude-haiku-4.5"},
      {"openai-gpt", "openai/gpt-5.6-luna"},
  };
  return forms;
}

const std::vector<std::string>& VALID_ORV_EFFORTS() {
  static const std::vector<std::string> efforts{"off", "low", "medium", "high", "max"};
  return efforts;
}

const std::vector<std::string>& _VALID_ORV_PERMISSION_MODES() {
  static const std::vector<std::string> modes{"default", "ask", "bypass"};
  return modes;
}

ProviderSettings _make_provider_settings(const LoadContext& context) {
  ProviderSettings s;
  s.ORV_PROVIDER = normalize_provider(context.get("VARDEKO_ORV_PROVIDER").value_or(""));
  s.OPENCODE_PROVIDER = normalize_provider(context.get("VARDEKO_OPENCODE_PROVIDER").value_or(""));
  s.ORV_EFFORT = _env_word(context, "VARDEKO_ORV_EFFORT", "medium");
  if (!contains(VALID_ORV_EFFORTS(), s.ORV_EFFORT)) s.ORV_EFFORT = "medium";
  s.ORV_PERMISSION_MODE = _env_word(context, "VARDEKO_ORV_PERMISSION_MODE", "bypass");
  if (!contains(_VALID_ORV_PERMISSION_MODES(), s.ORV_PERMISSION_MODE)) s.ORV_PERMISSION_MODE = "bypass";
  return s;
}

// --- words and ids --------------------------------------------------------------

bool harness_has_provider(std::string_view harness) { return contains(PROVIDER_HARNESSES(), harness); }

bool is_provider_clear(std::optional<std::string_view> raw) {
  return _PROVIDER_CLEAR().contains(_lower(_trim(raw.value_or(""))));
}

std::optional<std::string> normalize_provider(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string word = _lower(_trim(*raw));
  if (word.empty() || _PROVIDER_CLEAR().contains(word)) return std::nullopt;
  const auto& aliases = _PROVIDER_ALIASES();
  if (auto it = aliases.find(word); it != aliases.end()) word = it->second;
  if (!PROVIDER_SPECS().contains(word)) return std::nullopt;
  return word;
}

bool is_openrouter_model_id(std::optional<std::string_view> value) {
  std::string text = _trim(value.value_or(""));
  // An orv alias is a name of its own, whatever it looks like.
  if (text.empty() || ORV_MODEL_ALIASES().contains(text)) return false;
  return matches_openrouter_id(text);
}

// --- routing --------------------------------------------------------------------

std::optional<std::string> openrouter_form(std::string_view alias, std::optional<std::string_view> provider) {
  if (auto slug = normalize_provider(provider)) {
    if (provider_scope::model_in_scope(alias, *slug)) {
      auto own = openrouter_form(alias);
      if (own && !own->empty()) return own;
    }
    // Outside the provider's scope, or without a form: the provider's own model.
    std::string form = PROVIDER_SPECS().at(*slug).openrouter_form();
    if (form.empty()) return std::nullopt;
    return form;
  }
  if (is_openrouter_model_id(alias)) return std::string(alias);
  auto [runtime, model] = orv_model_target(alias);
  if (runtime == "openrouter") return model;
  const auto& forms = _ALIAS_OPENROUTER_FORM();
  if (auto it = forms.find(alias); it != forms.end()) return it->second;
  return std::nullopt;
}

std::pair<std::string, std::string> orv_run_target(std::string_view alias, std::optional<std::string_view> provider) {
  auto slug = normalize_provider(provider);
  std::optional<std::string_view> slug_view;
  if (slug) slug_view = *slug;
  // While a lane is active every orv run goes through it; the provider only
  // narrows which model the lane runs.
  if (vardeko_lane_active()) {
    auto form = openrouter_form(alias, slug_view);
    return {"vadavuru", form && !form->empty() ? *form : vardeko_lane_model()};
  }
  if (vardeko_openrouter_lane_active()) {
    auto form = openrouter_form(alias, slug_view);
    return {"openrouter", form && !form->empty() ? *form : VARDEKO_OPENROUTER_LANE_MODEL()};
  }
  if (slug) {
    const ProviderSpec& row = PROVIDER_SPECS().at(*slug);
    if (row.orv_native == "openrouter" && is_openrouter_model_id(alias) &&
        provider_scope::model_in_scope(alias, *slug)) {
      return {"openrouter", std::string(alias)};
    }
    return {row.orv_native, row.orv_model};
  }
  if (is_openrouter_model_id(alias)) return {"openrouter", std::string(alias)};
  return orv_model_target(alias);
}

}  // namespace vardeko::config
