#include "vardeko/learning.hpp"

#include <array>
#include <string>

namespace vardeko::learning {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool MissingVerbPattern::search(std::string_view text) const {
  static constexpr std::array<std::string_view, 4> phrases{"invalid choice", "unknown command",
                                                           "unrecognized arguments", "invalid command"};
  const std::string lowered = ascii_lower(text);
  for (std::string_view phrase : phrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

const MissingVerbPattern& MISSING_VERB() {
  static const MissingVerbPattern pattern;
  return pattern;
}

}  // namespace vardeko::learning
