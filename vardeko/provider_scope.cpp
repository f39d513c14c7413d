#include "vardeko/provider_scope.hpp"

#include "vardeko/config/core.hpp"
#include "vardeko/config/providers.hpp"

namespace vardeko::provider_scope {

std::optional<std::string> provider_vendor(std::optional<std::string_view> slug) {
  auto canonical = config::normalize_provider(slug);
  if (!canonical) return std::nullopt;
  const std::string& vendor = config::PROVIDER_SPECS().at(*canonical).vendor;
  if (vendor.empty()) return std::nullopt;
  return vendor;
}

std::optional<std::string> _alias_openrouter_form(std::string_view model) {
  // Without a provider the lookup never asks for a scope in return.
  return config::openrouter_form(model);
}

bool model_in_scope(std::optional<std::string_view> model, std::optional<std::string_view> slug) {
  auto vendor = provider_vendor(slug);
  if (!vendor) return true;
  std::string prefix = *vendor + "/";
  std::string token = config::_lower(config::_trim(model.value_or("")));
  if (token.empty()) return false;
  if (token.starts_with(prefix)) return true;
  auto form = _alias_openrouter_form(token);
  return form && !form->empty() && config::_lower(*form).starts_with(prefix);
}

}  // namespace vardeko::provider_scope
