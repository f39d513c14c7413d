#include "vardeko/config/harness_catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace fs = std::filesystem;

const std::vector<std::string>& VALID_HARNESSES() {
  static const std::vector<std::string> ids{"claude", "codex", "opencode", "orv", "grok"};
  return ids;
}

bool is_valid_harness(std::string_view id) {
  const auto& ids = VALID_HARNESSES();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

const std::map<std::string, std::string, std::less<>>& HARNESS_INPUT_ALIASES() {
  static const std::map<std::string, std::string, std::less<>> aliases{{"vardeko", "orv"}, {"tarnix", "orv"}};
  return aliases;
}

const std::map<std::string, std::string, std::less<>>& _HARNESS_LABELS() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"claude", "Claude"}, {"codex", "Codex"}, {"opencode", "OpenCode"}, {"grok", "Grok Build"}};
  return labels;
}

const std::map<std::string, std::string, std::less<>>& FANOUT_SUPPORT() {
  static const std::map<std::string, std::string, std::less<>> support{
      {"claude", "full"}, {"codex", "full"}, {"grok", "full"}, {"opencode", "full"}, {"orv", "none"}};
  return support;
}

HarnessCatalogueSettings _make_harness_catalogue(const LoadContext& context) {
  std::string value = _env_word(context, "VARDEKO_HARNESS", "claude");
  return {is_valid_harness(value) ? value : std::string("claude")};
}

bool _sold_under_tarnix() {
  std::error_code ec;
  return fs::exists(_pointer_file(), ec);
}

std::string normalize_harness(std::optional<std::string_view> raw) {
  std::string key = _lower(_trim(raw.value_or("")));
  const auto& aliases = HARNESS_INPUT_ALIASES();
  if (auto it = aliases.find(key); it != aliases.end()) return it->second;
  return key;
}

std::string harness_display_id(std::string_view harness) {
  if (harness == BUNDLED_HARNESS) return _sold_under_tarnix() ? "tarnix" : "vardeko";
  return std::string(harness);
}

std::string harness_label(std::string_view harness) {
  if (harness == BUNDLED_HARNESS) return _sold_under_tarnix() ? "Tarnix" : "Vardeko";
  const auto& labels = _HARNESS_LABELS();
  if (auto it = labels.find(harness); it != labels.end()) return it->second;
  std::string out = _lower(harness);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool fanout_supported(std::optional<std::string_view> harness) {
  std::string key = _lower(harness.value_or(""));
  const auto& support = FANOUT_SUPPORT();
  auto it = support.find(key);
  return it != support.end() && it->second == "full";
}

}  // namespace vardeko::config
