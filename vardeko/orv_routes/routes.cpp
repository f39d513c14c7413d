#include "vardeko/orv_routes/routes.hpp"

#include <vector>

namespace vardeko::orv_routes {

const Expected& EXPECTED() {
  static const Expected table = [] {
    // Paired with ROUTE_IDS in order.
    static const std::vector<std::pair<std::string, std::string>> identities{
        {"openrouter", "api_key"}, {"anthropic", "api_key"}, {"openai", "api_key"},
        {"xai", "api_key"},        {"chatgpt", "subscription"}, {"grok", "subscription"}};
    Expected built;
    for (std::size_t i = 0; i < ROUTE_IDS.size(); ++i) built.emplace(std::string(ROUTE_IDS[i]), identities[i]);
    return built;
  }();
  return table;
}

}  // namespace vardeko::orv_routes
