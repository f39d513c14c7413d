#pragma once
// How a chosen model provider narrows the models a person may pick: a
// provider serves the OpenRouter ids of its vendor, and a provider without a
// vendor serves every model.
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::provider_scope {

// The vendor a provider serves; none when the word names no provider or the
// provider serves every model.
std::optional<std::string> provider_vendor(std::optional<std::string_view> slug);

// Whether a model token lies within a provider's vendor.
bool model_in_scope(std::optional<std::string_view> model, std::optional<std::string_view> slug);

// The OpenRouter form of a model name, looked up without a provider.
std::optional<std::string> _alias_openrouter_form(std::string_view model);

}  // namespace vardeko::provider_scope
