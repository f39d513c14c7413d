#include "vardeko/commands_settings.hpp"

#include <utility>
#include <vector>

#include "platform/utf8.hpp"
#include "vardeko/state/turns_switches.hpp"

namespace vardeko::commands_settings {
namespace {

constexpr std::string_view SEP = " \xC2\xB7 ";
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// Printable: no control characters, line breaks or separators other than the space.
bool printable(std::string_view text) {
  for (char32_t c : platform::utf8::decode(text)) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFD) return false;
    if (c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) || c == 0xFEFF) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;
  }
  return true;
}

}  // namespace

std::string _format_dial(std::string_view name, std::string_view value, const std::optional<std::string>& fail) {
  std::string shown;
  for (char c : value) {
    if (c != '`') shown += c;
  }
  std::string out = std::string(name) + " `" + shown + "`";
  if (fail && !fail->empty()) out += " (fallback: " + *fail + ")";
  return out;
}

std::string _echo_name(const std::optional<std::string>& name) {
  if (!name) return "Qim";
  auto first = name->find_first_not_of(WHITESPACE);
  if (first == std::string::npos) return "Qim";
  if (name->find('`') != std::string::npos || !printable(*name)) return "the assigned decision model";
  auto last = name->find_last_not_of(WHITESPACE);
  return platform::utf8::prefix(std::string_view(*name).substr(first, last - first + 1), 80);
}

std::optional<std::string> selection_line(std::string_view profile, const std::optional<DecisionSelection>& pick) {
  if (!pick) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> parts;
  if (pick->effort && !pick->effort->empty() && state::decision_show_effort_enabled(profile)) {
    parts.emplace_back(_echo_name(pick->effort_name), _format_dial("effort", *pick->effort, pick->effort_fail));
  }
  if (pick->model && !pick->model->empty() && state::decision_show_model_enabled(profile)) {
    parts.emplace_back(_echo_name(pick->model_name), _format_dial("model", *pick->model, pick->model_fail));
  }
  if (parts.empty()) return std::nullopt;
  bool one_name = parts.size() == 1 || parts[0].first == parts[1].first;
  std::string line;
  if (one_name) {
    line = parts[0].first;
    for (const auto& part : parts) line += std::string(SEP) + part.second;
    return line;
  }
  for (const auto& part : parts) {
    if (!line.empty()) line += SEP;
    line += part.first + std::string(SEP) + part.second;
  }
  return line;
}

}  // namespace vardeko::commands_settings
