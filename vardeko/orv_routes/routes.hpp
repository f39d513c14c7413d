#pragma once
// The orv routes a turn can run on, and the provider and sign-in kind that
// each route must report back.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vardeko::orv_routes {

inline constexpr std::array<std::string_view, 6> ROUTE_IDS{
    "openrouter-api", "anthropic-api", "openai-api", "grok-api", "chatgpt-subscription", "grok-subscription"};

// Route id -> (expected provider, expected auth).
using Expected = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;
const Expected& EXPECTED();

}  // namespace vardeko::orv_routes
