#include "vardeko/agent/recovery.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "vardeko/agent/constants.hpp"

namespace vardeko::agent {
namespace {

constexpr std::array<std::string_view, 4> kOutcomes{"uncertain", "model_capacity", "usage_limit", "generic_failure"};
constexpr std::array<std::string_view, 3> kWork{"not_started", "unknown", "started"};

void fill(std::string& text, std::string_view placeholder, std::string_view value) {
  auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string recovery_brief(const std::optional<Interruption>& record) {
  if (!record) return "";
  if (std::find(kOutcomes.begin(), kOutcomes.end(), record->outcome) == kOutcomes.end()) return "";
  if (std::find(kWork.begin(), kWork.end(), record->work) == kWork.end()) return "";
  std::string brief(CODEX_BRIEF);
  fill(brief, "{outcome}", record->outcome);
  fill(brief, "{work}", record->work);
  return brief;
}

}  // namespace vardeko::agent
