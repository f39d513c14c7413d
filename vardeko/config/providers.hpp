#pragma once
// Model providers of the orv and opencode harnesses: the provider table, the
// words people type for a provider, OpenRouter model ids and forms, the route
// of every orv run, and the orv runtime's installation defaults.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

// One provider row. Rows never change once the table is built.
struct ProviderSpec {
  const std::string slug;
  // The runtime's own provider carrying this provider's traffic.
  const std::string orv_native;
  // The model the runtime runs for this provider, in `orv_native`'s id form.
  const std::string orv_model;
  const std::string opencode_model;
  // The model in OpenRouter form, where `orv_native` is not "openrouter".
  const std::string openrouter_model{};
  // Vendor prefix of the OpenRouter ids the provider serves; empty: all.
  const std::string vendor{};

  // `openrouter_model`, else `orv_model` when carried by OpenRouter, else "".
  std::string openrouter_form() const;
  bool operator==(const ProviderSpec&) const = default;
};

// The rows by slug, iterated in table order.
class ProviderTable {
 public:
  explicit ProviderTable(const std::vector<ProviderSpec>& rows) : rows_(rows) {}
  const ProviderSpec* find(std::string_view slug) const;
  bool contains(std::string_view slug) const { return find(slug) != nullptr; }
  // Throws std::out_of_range for a slug outside the table.
  const ProviderSpec& at(std::string_view slug) const;
  std::vector<ProviderSpec>::const_iterator begin() const { return rows_.begin(); }
  std::vector<ProviderSpec>::const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }

 private:
  const std::vector<ProviderSpec>& rows_;
};

const std::vector<ProviderSpec>& _PROVIDER_SPECS();
const ProviderTable& PROVIDER_SPECS();
// The slugs in table order: the order choices are shown in.
const std::vector<std::string>& VALID_PROVIDERS();
const std::vector<std::string>& PROVIDER_HARNESSES();
// Words meaning that no provider is chosen.
const std::set<std::string, std::less<>>& _PROVIDER_CLEAR();
const std::map<std::string, std::string, std::less<>>& _PROVIDER_ALIASES();

// The shape of an OpenRouter model id, matched against a whole text, case-sensitively.
inline constexpr std::string_view OPENROUTER_MODEL_ID_RE =
    "~?[a-z0-9][a-z0-9._-]*/[a-z0-9][a-z0-9._-]*(:[a-z0-9._-]+)?";
// OpenRouter form of orv aliases whose own target is not on OpenRouter.
const std::map<std::string, std::string, std::less<>>& _ALIAS_OPENROUTER_FORM();

const std::vector<std::string>& VALID_ORV_EFFORTS();
const std::vector<std::string>& _VALID_ORV_PERMISSION_MODES();

struct ProviderSettings {
  std::optional<std::string> ORV_PROVIDER{};
  std::optional<std::string> OPENCODE_PROVIDER{};
  std::string ORV_EFFORT{};
  std::string ORV_PERMISSION_MODE{};
};
ProviderSettings _make_provider_settings(const LoadContext& context);
inline const ProviderSettings& provider_settings() { return loaded<ProviderSettings, _make_provider_settings>(); }
inline const std::optional<std::string>& ORV_PROVIDER() { return provider_settings().ORV_PROVIDER; }
inline const std::optional<std::string>& OPENCODE_PROVIDER() { return provider_settings().OPENCODE_PROVIDER; }
inline const std::string& ORV_EFFORT() { return provider_settings().ORV_EFFORT; }
inline const std::string& ORV_PERMISSION_MODE() { return provider_settings().ORV_PERMISSION_MODE; }

// Whether the harness (a canonical id, compared exactly) takes a provider choice.
bool harness_has_provider(std::string_view harness);
bool is_provider_clear(std::optional<std::string_view> raw);
// The slug a typed word names, or none (for a clear word as for an unknown name).
std::optional<std::string> normalize_provider(std::optional<std::string_view> raw);
bool is_openrouter_model_id(std::optional<std::string_view> value);
// The OpenRouter id a model token stands for, kept within the provider's
// scope when a provider is given; none when there is no such id.
std::optional<std::string> openrouter_form(std::string_view alias,
                                           std::optional<std::string_view> provider = std::nullopt);
// (runtime provider, model) that carries an orv run of `alias`.
std::pair<std::string, std::string> orv_run_target(std::string_view alias,
                                                   std::optional<std::string_view> provider = std::nullopt);

}  // namespace vardeko::config
