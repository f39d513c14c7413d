#include "vardeko/agent/records.hpp"

#include "vardeko/config/timeouts.hpp"

namespace vardeko::agent {

std::pair<std::optional<double>, std::optional<std::string>> resolve_max_timeout(
    const MaxTimeout& max_timeout, const std::optional<std::string>& origin) {
  if (const auto* given = std::get_if<std::optional<double>>(&max_timeout)) return {*given, origin};
  std::optional<std::string> chosen = origin;
  if (!chosen || chosen->empty()) chosen = config::timeouts().AGENT_MAX_TIMEOUT_ORIGIN;
  return {static_cast<double>(config::AGENT_MAX_TIMEOUT()), chosen};
}

}  // namespace vardeko::agent
